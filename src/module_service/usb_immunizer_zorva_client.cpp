/*
 * Turns drive and auto-run operations into synchronous calls on one module, and that module's
 * events into observer calls. init takes the plug-in from the host, then its function table, and
 * builds the module client on both; uninit takes them down in reverse. Operations that reach the
 * module go through call_module, which checks the connection, writes the parameters, sends them
 * and passes the answer to a small reader. Results are numeric codes, 0 for success. Events read
 * m_observer on the plug-in's thread, so the module client has to be gone before that pointer
 * changes.
 */
#include "module_service/usb_immunizer_zorva_client.h"

#include <new>
#include <system_error>
#include <utility>

#include "diagnostics/log_record.h"
#include "diagnostics/text_conversion.h"
#include "framework/failure.h"
#include "module_service/json_text.h"
#include "module_service/required_property.h"
#include "qzusbizcomm/result_codes.h"

namespace zorva {

namespace {

using logging::call_trace;
using logging::log_level;
using logging::logger_stream;

// Used both to connect the module client and to filter incoming events, so the two cannot drift
// apart.
constexpr const char* module_name = "usb_immunizer";
constexpr uint64_t call_timeout_ms = 5000;

using qz::result::bad_argument;
using qz::result::invalid_data;
using qz::result::no_function_table;
using qz::result::not_connected;
using qz::result::not_found;
using qz::result::out_of_memory;

// The UTF-8 text of a drive path; empty when there is none or it does not convert.
std::string utf8_path(const std::wstring& path) noexcept
{
    std::error_code ec;
    std::string text = winapi::utf16_to_utf8(path.c_str(), ec);
    // Drops anything a failed conversion left behind, so that the empty test in call_module covers
    // a missing path and an unconvertible one alike.
    if (ec) text.clear();
    return text;
}

}  // namespace

usb_immunizer_zorva_client::usb_immunizer_zorva_client() noexcept { m_logging.acquire(); }

// Needs a non-null serv_main, which init has checked by then.
uint32_t usb_immunizer_zorva_client::acquire_plugin(ServMain* serv_main, const wchar_t* function) noexcept
{
    plugin_locator* const locator = serv_main->get_plugin_locator();
    void* found = nullptr;
    // A host without a locator has no plug-in to hand out.
    const int32_t status = locator ? locator->find_plugin(zorva_client_plugin_name, &IID_ZorvaClientPlugin, &found)
                                   : static_cast<int32_t>(not_found);
    if (status == 0) {
        // The locator and the name travel with the pointer because the plug-in is given back by
        // name.
        m_plugin = plugin_ref(static_cast<IZorvaClientPlugin*>(found), {locator, zorva_client_plugin_name});
    } else {
        // A failed search also drops a plug-in held from an earlier init, so the test below cannot
        // take the old one for a new one.
        m_plugin = plugin_ref();
    }

    if (!m_plugin.get()) {
        logger_stream(log_level::error, function) << "get plugin "
                                                  << "ZorvaClientPlugin"
                                                  << " err = " << status;
        // Found without a plug-in is still not found: success here would leave
        // every later operation failing with 2250.
        return status != 0 ? static_cast<uint32_t>(status) : not_found;
    }
    return 0;
}

uint32_t usb_immunizer_zorva_client::init(ServMain* serv_main, usb_immunizer_zorva_client_observer* observer) noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::init");
    // Every failure below ends in uninit, the one clean-up path.
    qz::framework::scope_guard rollback([this] { uninit(); });
    if (!serv_main) {
        logger_stream(log_level::error, trace.function()) << "No ServMain";
        return bad_argument;
    }
    // A module client made before runs on the plug-in held before: it goes
    // before that plug-in is given back, and its callbacks, which read the
    // observer on the plug-in's thread, end before the observer is replaced.
    m_module_client.reset();
    // Set before the new module client exists, so a callback that comes while that client is being
    // initialised already finds its observer.
    m_observer = observer;

    if (const uint32_t failure = acquire_plugin(serv_main, trace.function())) return failure;
    IZorvaClientPlugin* const plugin = m_plugin.get();

    const client::imported_functions* const table = plugin->get_imported_functions(imported_functions_version);
    if (!table) {
        logger_stream(log_level::error, trace.function()) << "could not get imported_functions";
        return no_function_table;
    }

    // The nothrow form lets a failed allocation come back as out_of_memory; a throw would end the
    // process in this noexcept function.
    m_module_client.reset(new (std::nothrow) module_specific_zorva_client());
    if (!m_module_client) return out_of_memory;
    // Only the module name's copy can throw.
    const uint32_t result =
        qz::framework::code_of([&] { return static_cast<uint32_t>(m_module_client->init(*table, module_name, this)); });
    if (result != 0) {
        logger_stream(log_level::error, trace.function())
            << "immunizer zorva_client init err = " << static_cast<int32_t>(result);
        return result;
    }
    // Any step that can fail has to stay above this line, since the guard no longer cleans up
    // after it.
    rollback.dismiss();
    return 0;
}

// Has to work from any stage of init, because the rollback guard calls it with the plug-in or the
// module client possibly still unset.
void usb_immunizer_zorva_client::uninit() noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::uninit");
    // The module client first: once it is gone no callback reads the observer.
    m_module_client.reset();
    m_plugin.reset();
    m_observer = nullptr;
}

// The result is a snapshot: the connection may drop right after the test, and then the call itself
// reports the failure. The pointer stays valid only until the next init or uninit.
module_specific_zorva_client* usb_immunizer_zorva_client::ready_client() const noexcept
{
    module_specific_zorva_client* const client = m_module_client.get();
    return client && client->connected() ? client : nullptr;
}

uint32_t usb_immunizer_zorva_client::call_failed(const module_error& error, const wchar_t* function) noexcept
{
    logger_stream(log_level::error, function) << "request failed";
    // The cast keeps the bits of a negative code: -1 becomes 4294967295, which is still a failure
    // to the caller.
    const auto code = static_cast<uint32_t>(error.code.value());
    // A failed call never reads as success.
    return code != 0 ? code : invalid_data;
}

uint32_t usb_immunizer_zorva_client::missing_keys(const wchar_t* function) noexcept
{
    logger_stream(log_level::error, function) << "missing keys";
    return invalid_data;
}

// The return value of read becomes the result of the whole operation, so a reader must return 0
// for success. A null path means the method takes no path, while an empty path is an error.
template <class Read>
uint32_t usb_immunizer_zorva_client::call_module(const wchar_t* function, const char* method, const std::wstring* path,
                                                 Read read) noexcept
{
    module_specific_zorva_client* const client = ready_client();
    // Tested before the path, so an empty path on a disconnected client gives not_connected and
    // not bad_argument.
    if (!client) return not_connected;
    return qz::framework::code_of([&]() -> uint32_t {
        // {"path": text}, or {} without a path, written as the library dumps it.
        json_text params;
        if (path) {
            const std::string text = utf8_path(*path);
            if (text.empty()) return bad_argument;
            params << R"({"path":)";
            if (!write_json_string(params, text))
                return call_failed(module_error::make(invalid_data, "invalid json data"), function);
            params << '}';
        } else {
            params << "{}";
        }
        // The view refers to the text held by params, which has to live until this synchronous
        // call returns.
        const module_result answer = client->module_execute_sync_text(method, params.view(), call_timeout_ms);
        if (!answer) return call_failed(answer.error(), function);
        return read(*answer);
    });
}

uint32_t usb_immunizer_zorva_client::get_drive_info(drive_record& drive) noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::get_drive_info");
    return call_module(trace.function(), "get_drive_info", &drive.path, [&](const json& answer) {
        const auto removable = get_required_property<bool>(answer, "removable");
        const auto immunized = get_required_property<bool>(answer, "immunized");
        // Both members are checked before either is stored, so an incomplete answer such as
        // {"removable": true} gives 13 and leaves the record as it was.
        if (!removable || !immunized) return missing_keys(trace.function());
        drive.removable = *removable;
        drive.immunized = *immunized;
        return 0u;
    });
}

uint32_t usb_immunizer_zorva_client::immunize_drive(const drive_record& drive) noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::immunize_drive");
    // An answer without an error is enough; its content is ignored. The record is const here, so
    // the caller's immunized value does not change.
    return call_module(trace.function(), "immunize_drive", &drive.path, [](const json&) { return 0u; });
}

uint32_t usb_immunizer_zorva_client::get_autorun_feature_info(std::optional<bool>& enabled) noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::get_autorun_feature_info");
    return call_module(trace.function(), "get_autorun_feature_info", nullptr, [&](const json& answer) {
        const auto value = get_required_property<bool>(answer, "enabled");
        if (!value) return missing_keys(trace.function());
        // Written only on success. After a failure the caller's old value is still there, so the
        // return code decides whether it may be used.
        enabled = *value;
        return 0u;
    });
}

uint32_t usb_immunizer_zorva_client::disable_autorun_feature() noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::disable_autorun_feature");
    // No request is sent: the connection state only selects which failure code the caller gets.
    return ready_client() ? bad_argument : not_connected;
}

// Nothing is stored here, because ready_client asks the module client for its connection state at
// each operation.
void usb_immunizer_zorva_client::on_module_connection_changed(const std::string&, bool)
{
    const call_trace trace(L"usb_immunizer_zorva_client::on_module_connection_changed");
}

void usb_immunizer_zorva_client::on_module_event(const std::string& module, const std::string& event_name,
                                                 const module_result& data)
{
    if (module != module_name) return;
    if (event_name == "drive_immunized") {
        on_drive_immunized(data);
    } else if (event_name == "autorun_feature_disabled") {
        const call_trace trace(L"usb_immunizer_zorva_client::on_autorun_feature_disabled");
        // The event's data is not read; its arrival alone is reported as the feature being off.
        if (m_observer) m_observer->on_autorun_feature_disabled(std::optional<bool>(false));
    }
}

void usb_immunizer_zorva_client::on_drive_immunized(const module_result& data) noexcept
{
    const call_trace trace(L"usb_immunizer_zorva_client::on_drive_immunized");
    try {
        // An event that carried an error is read as a null JSON value, which has no members, so it
        // leaves through the same missing keys exit.
        const auto path = data ? get_required_property<std::string>(*data, "path")
                               : get_required_property<std::string>(json(), "path");
        if (!path) {
            logger_stream(log_level::error, trace.function()) << "missing keys";
            return;
        }
        drive_record drive;
        std::error_code ec;
        drive.path = winapi::utf8_to_utf16(path->c_str(), ec);
        if (ec) drive.path.clear();
        drive.immunized = true;
        // The record is local to this call, so an observer that needs it later must copy it.
        if (m_observer) m_observer->on_drive_immunized(drive);
    } catch (...) {
        // Nothing goes back into the plug-in's thread.
    }
}

}  // namespace zorva
