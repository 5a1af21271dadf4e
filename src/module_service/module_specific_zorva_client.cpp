/*
 * Sends JSON requests to one named module through a table of plug-in functions and turns the
 * plug-in's callbacks into observer calls. init comes first: it stores the table and creates the
 * instance. Events then start the connection and raise or lower the connected flag, and
 * send_request refuses while connected() is false. Both module_execute_sync forms meet in
 * execute_request, which sends the text, parses the answer and checks its shape. Answers and event
 * data share decode_response, and failures come back as a number with a text.
 */
#include "module_service/module_specific_zorva_client.h"

#include <cmath>
#include <new>
#include <optional>
#include <utility>

#include "diagnostics/log_record.h"
#include "framework/failure.h"
#include "module_service/json_text.h"
#include "qzusbizcomm/result_codes.h"

namespace zorva {

namespace {

using logging::log_level;
using logging::logger_stream;
using logging::write_record;

constexpr const wchar_t* init_function = L"zorva::module_specific_zorva_client::init";
constexpr const wchar_t* execute_function = L"zorva::module_specific_zorva_client::module_execute_sync";
constexpr const wchar_t* event_function = L"zorva::module_specific_zorva_client::on_event";
constexpr const wchar_t* connected_function = L"zorva::module_specific_zorva_client::set_module_connected";

namespace status = client::status;
using qz::result::invalid_data;
using qz::result::not_an_object;
using qz::result::not_creatable;
using qz::result::out_of_memory;

// Never throws: a text that cannot be allocated is dropped, the number is kept.
module_result failure(int32_t number, const char* text) noexcept
{
    try {
        return stdext::make_unexpected(module_error::make(number, text));
    } catch (...) {
        return stdext::make_unexpected(
            module_error{winapi::details::make_win_error(static_cast<uint32_t>(number)), {}});
    }
}

// Inside a catch block: 8 "out of memory", or 13 "invalid json data" for
// anything else (the JSON library's exceptions among them).
module_result failure_of_current_exception() noexcept
{
    const uint32_t code = qz::framework::current_exception_code();
    return failure(static_cast<int32_t>(code), code == out_of_memory ? "out of memory" : "invalid json data");
}

// A module error's "code": any JSON number, or a boolean as 0 or 1.
std::optional<int32_t> error_number(const json& code) noexcept
{
    switch (code.type()) {
    // The cast keeps the low 32 bits: an unsigned 2147942405 (0x80070005) comes out as
    // -2147024891, the same bits, and 4294967301 as 5.
    case json::value_t::number_integer: return static_cast<int32_t>(code.get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<int32_t>(code.get<uint64_t>());
    case json::value_t::number_float: {
        // Out of the 64-bit range a conversion is undefined: not a code.
        const double number = code.get<double>();
        // Written as a negated range test so that NaN, which fails both comparisons, is turned
        // away too. A fraction is cut off towards zero: 5.9 gives 5.
        if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int32_t>(static_cast<int64_t>(number));
    }
    case json::value_t::boolean: return code.get<bool>() ? 1 : 0;
    default: return std::nullopt;
    }
}

// The plug-in calls this with the context registered in init. Exceptions stop here, because one
// leaving a noexcept function would end the process.
void event_trampoline(const char* name, const char* data, void* context) noexcept
{
    if (auto* const listener = static_cast<client::cpp::instance_listener*>(context)) {
        try {
            listener->on_event(name, data);
        } catch (...) {
        }
    }
}

// Status 0 selects the value; with a non-zero status the value is ignored and the status becomes
// the error.
void result_trampoline(const void* request, client::zorva_error_code status, uint64_t value, void* context) noexcept
{
    auto* const listener = static_cast<client::cpp::instance_listener*>(context);
    if (!listener) return;
    try {
        if (status == 0) listener->on_result(request, stdext::expected<uint64_t, client::zorva_error_code>(value));
        else
            listener->on_result(request,
                                stdext::expected<uint64_t, client::zorva_error_code>(stdext::make_unexpected(status)));
    } catch (...) {
    }
}

}  // namespace

module_specific_zorva_client::module_specific_zorva_client() noexcept = default;

// Runs before the members are destroyed, so the function table is still there to destroy the
// instance with.
module_specific_zorva_client::~module_specific_zorva_client() { destroy_instance(); }

// Uses the table that made the instance, so it must run before m_functions is replaced. Clearing
// the pointer makes a second call harmless, as when init is followed by the destructor.
void module_specific_zorva_client::destroy_instance() noexcept
{
    if (m_instance && m_functions.destroy_instance) m_functions.destroy_instance(m_instance);
    m_instance = nullptr;
}

int32_t module_specific_zorva_client::init(const client::imported_functions& functions, std::string module_name,
                                           module_specific_zorva_client_observer* observer) noexcept
{
    // An instance made before may still call back: it goes before the name and
    // the observer that its callbacks read are replaced.
    destroy_instance();
    // Set before create_instance, which is given this object as its listener: an event handler
    // reads the name, the observer and the table.
    m_module_name = std::move(module_name);
    m_observer = observer;
    m_functions = functions;

    // Stays the reported status when the table lacks either function. Without destroy_instance no
    // instance is made, since it could not be released later.
    client::zorva_error_code status = status::unavailable;
    if (m_functions.create_instance && m_functions.destroy_instance) {
        // The cast to instance_listener* comes before the conversion to void*, because the
        // trampolines cast back to exactly that type; a plain this could be a different address.
        const client::listener_registration registration{1, "{}", static_cast<client::cpp::instance_listener*>(this),
                                                         &event_trampoline, &result_trampoline};
        status = m_functions.create_instance(&registration, &m_instance, 0);
        if (status == 0) return 0;
        // Whatever a failed call left in the pointer is dropped, so later code neither uses nor
        // destroys it.
        m_instance = nullptr;
    }
    logger_stream(log_level::error, init_function) << "instance::create zorva_error_code=" << status;
    return not_creatable;
}

stdext::expected<module_specific_zorva_client::response_text, client::zorva_error_code>
module_specific_zorva_client::send_request(const char* method, const char* request, uint64_t timeout_ms) noexcept
{
    if (!connected()) return stdext::make_unexpected(status::not_connected);
    if (!m_functions.execute_sync || !m_instance) return stdext::make_unexpected(status::unavailable);
    // The plug-in takes 32 bits: 4294967295 still passes, while 4294967296 would be cut to 0 by
    // the cast below.
    if (timeout_ms > 0xFFFFFFFFull) return stdext::make_unexpected(status::bad_timeout);
    const char* text = nullptr;
    const client::zorva_error_code status =
        m_functions.execute_sync(m_instance, method, request, static_cast<uint32_t>(timeout_ms), &text);
    if (status != 0) return stdext::make_unexpected(status);
    // The text travels with the function that frees it, so it is valid only as long as the caller
    // keeps this result.
    return response_text(text, {m_functions.free_response});
}

module_result module_specific_zorva_client::module_execute_sync(const std::string& method, json params,
                                                                uint64_t timeout_ms) noexcept
{
    try {
        json request = json::object();
        request["data"] = std::move(params);
        // The strict handler makes dump throw on text that is not valid UTF-8, so the call ends in
        // 13 "invalid json data" and nothing is sent.
        const std::string request_text = request.dump(-1, ' ', false, json::error_handler_t::strict);
        return execute_request(method, request_text.c_str(), timeout_ms);
    } catch (...) {
        // The JSON library's exceptions (a text it cannot serialise) and anything else.
        return failure_of_current_exception();
    }
}

module_result module_specific_zorva_client::module_execute_sync_text(std::string_view method,
                                                                     std::string_view params_text,
                                                                     uint64_t timeout_ms) noexcept
{
    try {
        json_text request_text;
        // params_text is pasted in unparsed, so it must be one complete JSON value: {"path":"E:"}
        // becomes {"data":{"path":"E:"}}.
        request_text << R"({"data":)" << params_text << '}';
        return execute_request(method, request_text.c_str(), timeout_ms);
    } catch (...) {
        return failure_of_current_exception();
    }
}

module_result module_specific_zorva_client::execute_request(std::string_view method, const char* request_text,
                                                            uint64_t timeout_ms) noexcept
{
    try {
        json_text full_method;
        full_method << m_module_name << '.' << method;
        logger_stream(log_level::info, execute_function)
            << "request: [" << full_method.view() << "][" << request_text << "]";

        // Kept in a local for the rest of the block, since response points into the text it owns.
        const auto sent = send_request(full_method.c_str(), request_text, timeout_ms);
        if (!sent) {
            logger_stream(log_level::error, execute_function) << "sending request failed";
            // The plug-in's own status number is kept as the error code, while the text is the
            // same for each cause.
            return failure(sent.error(), "sending request failed");
        }
        const char* const response = sent->get();
        logger_stream(log_level::info, execute_function) << "response: [" << (response ? response : "") << "]";

        module_result decoded = decode_response(parse_strict(response));
        if (!decoded) {
            write_record(log_level::error, execute_function, L"error getting response data");
            return decoded;
        }
        // Checked here and not in decode_response, which events share: the answer {"data":5}
        // decodes well but fails at this point, whereas an event with that data reaches the
        // observer.
        if (!decoded->is_object()) {
            write_record(log_level::error, execute_function, L"response data is not an object");
            return failure(not_an_object, "response not object");
        }
        return decoded;
        // The response text goes back to the plug-in here, after the result is made.
    } catch (...) {
        return failure_of_current_exception();
    }
}

json module_specific_zorva_client::parse_strict(const char* text) noexcept
{
    try {
        // With exceptions switched off, malformed text yields a discarded value. A null text is
        // parsed as "", which is malformed as well; decode_response finds no object in either and
        // answers 13.
        return json::parse(text ? text : "", nullptr, false);
    } catch (...) {
        return json(json::value_t::discarded);
    }
}

module_result module_specific_zorva_client::decode_response(json value) noexcept
{
    try {
        if (value.is_object()) {
            // "data" is looked up first and wins: an answer holding both "data" and "error" counts
            // as a success.
            const auto data = value.find("data");
            // Moved, not copied: a deeply nested answer costs no recursion here.
            if (data != value.end()) return module_result(json(std::move(*data)));
            const auto error = value.find("error");
            if (error != value.end() && error->is_object()) {
                const auto code = error->find("code");
                const auto message = error->find("message");
                // Both members are needed: {"error":{"code":5,"message":"x"}} gives error 5 with
                // "x", but without the message it falls through to 13 "invalid json data".
                if (code != error->end() && message != error->end() && message->is_string()) {
                    // An "error" of code 0 would read as success further up: the
                    // answer then has none of the expected data.
                    const std::optional<int32_t> number = error_number(*code);
                    if (number && *number != 0)
                        return stdext::make_unexpected(
                            module_error::make(*number, message->get_ref<const std::string&>()));
                }
            }
        }
        return failure(invalid_data, "invalid json data");
    } catch (...) {
        return failure_of_current_exception();
    }
}

std::string module_specific_zorva_client::strip_event_prefix(std::string_view name, std::string_view prefix)
{
    // The size test comes first so that the index of the dot lies within the name. With prefix
    // "zorva", "zorva.connection_suspended" gives "connection_suspended", while "zorvax.event" has
    // no dot at that place and gives the empty string, which callers take as no match.
    if (name.size() > prefix.size() + 2 && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '.')
        return std::string(name.substr(prefix.size() + 1));
    return {};
}

bool module_specific_zorva_client::is_module_listed(const std::string& module_name, const json& value) noexcept
{
    if (!value.is_object()) return false;
    const auto modules = value.find("modules");
    if (modules == value.end() || !modules->is_array()) return false;
    // The order of elements matters: for the name "a", ["a",1] is a match, but [1,"a"] stops at
    // the number and is not.
    for (const json& element : *modules) {
        if (!element.is_string()) return false;
        if (element.get_ref<const std::string&>() == module_name) return true;
    }
    return false;
}

void module_specific_zorva_client::on_event(const char* name, const char* data) noexcept
{
    try {
        // A null name becomes "", which matches neither prefix, so the event is ignored.
        handle_event(name ? name : "", data ? data : "");
    } catch (...) {
        // Nothing goes back into the plug-in's thread.
    }
}

void module_specific_zorva_client::handle_event(const char* name, const char* data)
{
    // The module's own prefix is tried before the service's, and a match returns here without
    // touching the connection state.
    const std::string module_event = strip_event_prefix(name, m_module_name);
    if (!module_event.empty()) {
        logger_stream(log_level::info, event_function)
            << "[" << m_module_name << "][" << module_event << "][" << data << "]";
        if (!m_observer) return;
        const module_result decoded = decode_response(parse_strict(data));
        if (!decoded) {
            write_record(log_level::error, event_function, L"event data is not an object");
            return;
        }
        m_observer->on_module_event(m_module_name, module_event, decoded);
        return;
    }

    const std::string service_event = strip_event_prefix(name, "zorva");
    if (service_event.empty()) return;
    logger_stream(log_level::info, event_function) << "["
                                                   << "zorva"
                                                   << "][" << service_event << "][" << data << "]";
    if (!m_observer) return;

    if (service_event == "connection_available") {
        const logging::call_trace trace(event_function, L"[zorva.connection_available]");
        // Handled before the data is decoded, as none of it is needed. Success here does not raise
        // the connected flag; that waits for a modules_connection_established event listing this
        // module.
        const client::zorva_error_code status =
            m_functions.connect && m_instance ? m_functions.connect(m_instance, 0) : status::unavailable;
        if (status != 0) logger_stream(log_level::error, event_function) << "connect err=" << status;
        return;
    }

    const module_result decoded = decode_response(parse_strict(data));
    // An event about other modules leaves the flag alone. connection_suspended ignores the list
    // and lowers the flag regardless of the data.
    const bool listed = decoded && decoded->is_object() && is_module_listed(m_module_name, *decoded);
    if (service_event == "modules_connection_established") {
        if (listed) set_module_connected(true);
    } else if (service_event == "modules_connection_suspended") {
        if (listed) set_module_connected(false);
    } else if (service_event == "connection_suspended") {
        set_module_connected(false);
    }
}

void module_specific_zorva_client::set_module_connected(bool connected) noexcept
{
    logger_stream(log_level::info, connected_function)
        << "["
        << "zorva"
        << "][" << m_module_name << "][" << (connected ? "connected" : "disconnected") << "]";
    {
        // The store is made under the mutex so that a thread testing the flag under it before
        // sleeping cannot miss the change between its test and its wait.
        const std::lock_guard<std::mutex> lock(m_connected_mutex);
        m_connected.store(connected, std::memory_order_release);
    }
    m_connected_changed.notify_all();
    // Called after the lock is released, so an observer that needs the mutex does not deadlock.
    // The call is made even when the flag already had this value.
    if (m_observer) {
        try {
            m_observer->on_module_connection_changed(m_module_name, connected);
        } catch (...) {
        }
    }
}

// Left empty because requests go out through execute_sync, which hands its answer back directly.
void module_specific_zorva_client::on_result(const void*,
                                             const stdext::expected<uint64_t, client::zorva_error_code>&) noexcept
{
}

}  // namespace zorva
