#pragma once
// An in-process module-service plug-in whose answers a fuzz target or a
// benchmark sets: the host's ServMain, its locator and the plug-in's function
// table, without threads. Events are raised on the caller's thread.
#include <string>

#include "module_service/usb_immunizer_zorva_client.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace qz_fuzz {

class scripted_module_service final : public ServMain, public plugin_locator, public IZorvaClientPlugin {
public:
    scripted_module_service() noexcept;
    scripted_module_service(const scripted_module_service&) = delete;
    scripted_module_service& operator=(const scripted_module_service&) = delete;

    // What execute_sync answers: a status, and on 0 the text (or null).
    void answer(int32_t status, const char* response) noexcept;
    // On the client's listener, as the plug-in's callback thread would.
    void raise(const char* name, const char* data) noexcept;
    // The service's events that connect the "usb_immunizer" module.
    void connect_module() noexcept;

    void* GetInterface(const qz::interface_id* iid) override;
    plugin_locator* get_plugin_locator() override { return this; }
    int32_t find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin) override;
    int32_t release_plugin(const wchar_t*) override { return 0; }
    const zorva::client::imported_functions* get_imported_functions(uint32_t version) override;

    int32_t status = 0;
    const char* response = nullptr;
    zorva::client::listener_registration registration{};
    zorva::client::imported_functions table{};
};

}  // namespace qz_fuzz
