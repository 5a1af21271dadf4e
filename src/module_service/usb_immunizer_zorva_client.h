#pragma once
// The proxy's client of the module service's "usb_immunizer" module: drive and
// auto-run operations as synchronous module calls, module events as observer calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/log_dll.h"
#include "framework/unique_resource.h"
#include "module_service/drive_record.h"
#include "module_service/module_specific_zorva_client.h"
#include "module_service/module_specific_zorva_client_observer.h"
#include "module_service/usb_immunizer_zorva_client_observer.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace zorva {

class usb_immunizer_zorva_client : public module_specific_zorva_client_observer {
public:
    usb_immunizer_zorva_client() noexcept;
    // Does not run uninit: the module client goes (its callbacks end), then the plug-in.
    ~usb_immunizer_zorva_client() override = default;
    usb_immunizer_zorva_client(const usb_immunizer_zorva_client&) = delete;
    usb_immunizer_zorva_client& operator=(const usb_immunizer_zorva_client&) = delete;

    // Obtains the plug-in from the host and connects the module client. Must not
    // overlap the other operations.
    uint32_t init(ServMain* serv_main, usb_immunizer_zorva_client_observer* observer) noexcept;
    void uninit() noexcept;

    // 2250 unless initialised and connected; 87 for an empty path; 13 for an
    // answer without the expected data; else the module call's code.
    uint32_t get_drive_info(drive_record& drive) noexcept;
    uint32_t immunize_drive(const drive_record& drive) noexcept;
    uint32_t get_autorun_feature_info(std::optional<bool>& enabled) noexcept;
    // The module offers no such call: never 0.
    uint32_t disable_autorun_feature() noexcept;

    void on_module_connection_changed(const std::string& module_name, bool connected) override;
    void on_module_event(const std::string& module_name, const std::string& event_name,
                         const module_result& data) override;

private:
    // A plug-in found through the host's locator, given back to it by name once.
    struct located_plugin {
        using handle = IZorvaClientPlugin*;
        plugin_locator* locator = nullptr;
        const wchar_t* name = nullptr;  // a name that lives as long as the module
        static constexpr handle none() noexcept { return nullptr; }
        static bool is_none(handle plugin) noexcept { return plugin == nullptr; }
        void close(handle) const noexcept
        {
            if (locator) locator->release_plugin(name);
        }
    };
    using plugin_ref = qz::framework::unique_resource<located_plugin>;

    // The plug-in from the host's locator into m_plugin; 0, or the code with its record.
    uint32_t acquire_plugin(ServMain* serv_main, const wchar_t* function) noexcept;
    // The connected module client, or null.
    module_specific_zorva_client* ready_client() const noexcept;
    uint32_t call_failed(const module_error& error, const wchar_t* function) noexcept;
    // "missing keys", 13.
    uint32_t missing_keys(const wchar_t* function) noexcept;
    // One module call: 2250 unless connected; with a path, 87 when it has no
    // UTF-8 text; the failure's code, or what read makes of the answer's data;
    // 8 or 13 for what throws.
    template <class Read>
    uint32_t call_module(const wchar_t* function, const char* method, const std::wstring* path, Read read) noexcept;
    void on_drive_immunized(const module_result& data) noexcept;

    plugin_ref m_plugin;
    std::unique_ptr<module_specific_zorva_client> m_module_client;
    usb_immunizer_zorva_client_observer* m_observer = nullptr;
    logging::log_dll_ref m_logging;
};

}  // namespace zorva
