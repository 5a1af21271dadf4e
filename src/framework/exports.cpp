#include "qzusbizcomm/exports.h"

#include "framework/object_registry.h"
#include "qzusbizcomm/result_codes.h"

using qz::framework::IObjectConstructor;
using qz::framework::object_registry;
using qz::framework::registry_ref;

namespace {

// Runs action(constructor) inside the registry's critical section; false for an unknown name.
template <class Action>
bool with_constructor(const wchar_t* name, Action action) noexcept
{
    if (!name) return false;
    const registry_ref registry(qz::framework::acquire_now);
    if (!registry) return false;
    const object_registry::lock guard(*registry.get());
    IObjectConstructor* const constructor = registry->find(name);
    if (!constructor) return false;
    action(*constructor);
    return true;
}

}  // namespace

extern "C" uint32_t QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object) noexcept
{
    if (!object) return qz::result::not_found;
    *object = nullptr;
    if (!iid) return qz::result::not_found;
    const qz::interface_id requested = *iid;

    IQzBaseInterface* created = nullptr;
    with_constructor(name, [&](IObjectConstructor& constructor) { created = constructor.CreateObject(); });
    if (!created) return qz::result::not_found;

    void* const answer = created->GetInterface(&requested);
    if (answer) {
        *object = answer;
        return 0;
    }
    // Not offered: give the creation back, so an instance made only for this call goes again.
    with_constructor(name, [&](IObjectConstructor& constructor) { constructor.DestroyObject(created); });
    return qz::result::not_found;
}

extern "C" void QzDestroyObject(const wchar_t* name, void* object) noexcept
{
    with_constructor(name, [&](IObjectConstructor& constructor) {
        constructor.DestroyObject(static_cast<IQzBaseInterface*>(object));
    });
}
