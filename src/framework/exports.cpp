#include "qzusbizcomm/exports.h"

#include "framework/module_lifetime.h"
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

namespace {

// QzDestroyObject's work; the module that the deletion gave back, or null.
HMODULE destroy_object(const wchar_t* name, void* object) noexcept
{
    HMODULE release = nullptr;
    with_constructor(name, [&](IObjectConstructor& constructor) {
        constructor.DestroyObject(static_cast<IQzBaseInterface*>(object));
        release = qz::framework::take_release();
    });
    return release;
}

}  // namespace

#if defined(_WIN32)
extern "C" HMODULE qz_destroy_object(const wchar_t* name, void* object) noexcept
{
    return destroy_object(name, object);
}

// The last reference may be the module's own, held for an object that the host
// gives back after its own FreeLibrary: then FreeLibrary unmaps this code. So
// the export jumps to it instead of calling it, and FreeLibrary returns straight
// to the host; no instruction of the module runs after the reference is gone.
asm(R"(
    .text
    .globl QzDestroyObject
    .def QzDestroyObject; .scl 2; .type 32; .endef
    .seh_proc QzDestroyObject
QzDestroyObject:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call qz_destroy_object
    movq %rax, %rcx
    testq %rax, %rax
    jz 1f
    addq $40, %rsp
    rex.W jmp *__imp_FreeLibrary(%rip)
1:
    addq $40, %rsp
    ret
    .seh_endproc
)");
#else
extern "C" void QzDestroyObject(const wchar_t* name, void* object) noexcept
{
    if (HMODULE const release = destroy_object(name, object)) ::FreeLibrary(release);
}
#endif
