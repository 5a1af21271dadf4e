#pragma once
// One of the module's objects, when the test links the module in: made through
// its QzCreateObject and given back through its QzDestroyObject, once.
#include "framework/unique_resource.h"
#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::testing {

template <const wchar_t* name>
struct given_back_to_factory {
    using handle = void*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept { QzDestroyObject(name, value); }
};

// Interface: the one asked for by iid (IUsbImmunizerClient or IUsbImmunizerProxy).
template <class Interface, const wchar_t* name, const interface_id& iid>
class module_object {
public:
    module_object() noexcept { create(); }

    // A fresh creation; the one held before goes back first.
    void create() noexcept
    {
        destroy();
        void* made = nullptr;
        QzCreateObject(name, &iid, &made);
        object_.reset(made);
    }
    void destroy() noexcept { object_.reset(); }

    Interface* operator->() const noexcept { return get(); }
    Interface* get() const noexcept { return static_cast<Interface*>(object_.get()); }
    IUsbImmunizer* drives() const noexcept { return get(); }

private:
    framework::unique_resource<given_back_to_factory<name>> object_;
};

}  // namespace qz::testing
