#pragma once
// The client of one named module of the module service, through the host's
// client plug-in: synchronous JSON calls, the module's connection state and events.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/unique_resource.h"
#include "module_service/expected.h"
#include "module_service/module_specific_zorva_client_observer.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace zorva {

namespace client::cpp {

class instance_listener {
public:
    virtual void on_event(const char* name, const char* data) = 0;
    virtual void on_result(const void* request, const stdext::expected<uint64_t, zorva_error_code>& result) = 0;
    virtual ~instance_listener() = default;
};

}  // namespace client::cpp

class module_specific_zorva_client : public client::cpp::instance_listener {
public:
    module_specific_zorva_client() noexcept;
    // Destroys the instance first: the plug-in may call back until that returns.
    ~module_specific_zorva_client() override;
    module_specific_zorva_client(const module_specific_zorva_client&) = delete;
    module_specific_zorva_client& operator=(const module_specific_zorva_client&) = delete;

    // 0 = the instance exists, 31 = it could not be created.
    int32_t init(const client::imported_functions& functions, std::string module_name,
                 module_specific_zorva_client_observer* observer) noexcept;

    // The "data" object of the module's answer to <module>.<method>, or the error.
    module_result module_execute_sync(const std::string& method, json params, uint64_t timeout_ms) noexcept;
    // The same with params given as their compact JSON text (json_text.h).
    module_result module_execute_sync_text(std::string_view method, std::string_view params_text,
                                           uint64_t timeout_ms) noexcept;

    void on_event(const char* name, const char* data) noexcept override;
    void on_result(const void* request,
                   const stdext::expected<uint64_t, client::zorva_error_code>& result) noexcept override;

    bool connected() const noexcept { return m_connected.load(std::memory_order_acquire); }

    // What follows "<prefix>." when at least two characters do; empty otherwise.
    static std::string strip_event_prefix(std::string_view name, std::string_view prefix);
    // value["modules"] is an array in which the name comes before any non-string element.
    static bool is_module_listed(const std::string& module_name, const json& value) noexcept;
    // One whole JSON value; the discarded value when the text is not exactly that.
    static json parse_strict(const char* text) noexcept;
    // "data" of an answer, else its well-formed "error", else 13 "invalid json data".
    static module_result decode_response(json value) noexcept;

private:
    // The response text of one call, given back to the plug-in exactly once.
    struct plugin_response {
        using handle = const char*;
        client::free_response_fn free_response = nullptr;
        static constexpr handle none() noexcept { return nullptr; }
        static bool is_none(handle text) noexcept { return text == nullptr; }
        void close(handle text) const noexcept
        {
            if (free_response) free_response(text);
        }
    };
    using response_text = qz::framework::unique_resource<plugin_response>;

    // Both calls from the request text on: <module>.<method>, the records, the send, the answer.
    module_result execute_request(std::string_view method, const char* request_text, uint64_t timeout_ms) noexcept;
    stdext::expected<response_text, client::zorva_error_code> send_request(const char* method, const char* request,
                                                                           uint64_t timeout_ms) noexcept;
    void handle_event(const char* name, const char* data);
    void set_module_connected(bool connected) noexcept;
    void destroy_instance() noexcept;

    client::imported_functions m_functions{};
    client::instance* m_instance = nullptr;
    std::atomic<bool> m_connected{false};
    std::condition_variable m_connected_changed;
    std::mutex m_connected_mutex;
    module_specific_zorva_client_observer* m_observer = nullptr;
    std::string m_module_name;
};

}  // namespace zorva
