/*
 * Loads qzusbizcomm.dll from the program's folder and takes one client object from creation
 * through Init, then undoes both in the destructor. A step that fails ends the set-up and leaves
 * ready() false, so a caller must test ready() before immunizer(), which dereferences a pointer
 * that stays null until its interface was found.
 */
#pragma once
// The module's "usb_immunizer_client" loaded from the program's folder, as a
// user-side process holds it: created and Init, then UnInit and destroyed.
#include <cstdint>
#include <string>

#include "host_common.h"
#include "qzusbizcomm/interfaces.h"

namespace qz_host {

class module_client {
public:
    module_client() : module_(exe_directory() + L"qzusbizcomm.dll")
    {
        using CreateFn = uint32_t (*)(const wchar_t* name, const qz::interface_id* iid, void** object);
        const auto create = module_.find<CreateFn>("QzCreateObject");
        destroy_ = module_.find<DestroyFn>("QzDestroyObject");
        if (!create || !destroy_ || create(L"usb_immunizer_client", &qz::IID_IQzBaseInterface, &object_) != 0 ||
            !object_)
            return;
        const auto base = static_cast<IQzBaseInterface*>(object_);
        plugin_ = static_cast<IServPlugin*>(base->GetInterface(&qz::IID_IServPlugin));
        immunizer_ = static_cast<IUsbImmunizer*>(base->GetInterface(&qz::IID_IUsbImmunizer));
        // Set when Init returned 0 and not before, so a refused Init is not answered with UnInit;
        // the destructor still destroys the object.
        started_ = plugin_ && immunizer_ && plugin_->Init(nullptr) == 0;
    }
    ~module_client()
    {
        if (started_) plugin_->UnInit();
        if (object_) destroy_(L"usb_immunizer_client", object_);
    }
    module_client(const module_client&) = delete;
    module_client& operator=(const module_client&) = delete;

    bool ready() const noexcept { return started_; }
    IUsbImmunizer& immunizer() const noexcept { return *immunizer_; }

private:
    using DestroyFn = void (*)(const wchar_t* name, void* object);
    // Held as a member because destroy_ and the object's methods are code inside this DLL, and the
    // destructor calls them.
    library module_;
    DestroyFn destroy_ = nullptr;
    void* object_ = nullptr;
    IServPlugin* plugin_ = nullptr;
    IUsbImmunizer* immunizer_ = nullptr;
    bool started_ = false;
};

}  // namespace qz_host
