#pragma once
// A program on the drive-action channel, as a test plays it: builds and sends
// requests, answers them, and watches what arrives, through the testbed bus of
// this process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/message_ref.h"
#include "immunizer/drive_action_messages.h"
#include "quoril_testbed.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "waits.h"

namespace qz::testing {

// A value under a key, as the test writes or reads it.
struct key_value {
    std::string key;
    quoril::value_type type = quoril::value_type::integer;
    int64_t integer = 0;
    std::string text;
    std::wstring wide;
};
inline key_value integer_key(std::string key, int64_t value)
{
    return {std::move(key), quoril::value_type::integer, value, {}, {}};
}
inline key_value string_key(std::string key, std::string value)
{
    return {std::move(key), quoril::value_type::string, 0, std::move(value), {}};
}
inline key_value wstring_key(std::string key, std::wstring value)
{
    return {std::move(key), quoril::value_type::wstring, 0, {}, std::move(value)};
}

// What a message holds under the keys of the drive-action vocabulary.
struct message_view {
    std::optional<std::string> module, method;
    std::optional<int64_t> version, error, removable, immunized, enabled;
    std::optional<std::wstring> path;
    bool method_as_other_type = false;

    static message_view of(quoril::imessage* message)
    {
        namespace da = immunizer::drive_actions;
        message_view view;
        if (const char* text = da::find_string(message, da::key::module)) view.module = text;
        if (const char* text = da::find_string(message, da::key::method)) view.method = text;
        view.version = da::find_integer(message, da::key::version);
        view.error = da::find_integer(message, da::key::error);
        view.removable = da::find_integer(message, da::key::removable);
        view.immunized = da::find_integer(message, da::key::immunized);
        view.enabled = da::find_integer(message, da::key::enabled);
        if (const wchar_t* text = da::find_wstring(message, da::key::path)) view.path = text;
        return view;
    }
};

inline void set_keys(quoril::imessage* message, const std::vector<key_value>& keys)
{
    for (const key_value& value : keys) {
        switch (value.type) {
        case quoril::value_type::integer: message->set_integer(value.key.c_str(), value.integer); break;
        case quoril::value_type::string: message->set_string(value.key.c_str(), value.text.c_str()); break;
        case quoril::value_type::wstring: message->set_wstring(value.key.c_str(), value.wide.c_str()); break;
        }
    }
}

// The bus of this process and the drive-action channel on it.
class bus_peer {
public:
    explicit bus_peer(const quoril_testbed::control& bus) noexcept
    {
        auto* const library = static_cast<quoril::iquoril*>(bus.get_interface(&quoril::IID_iquoril));
        IQzBaseInterface* const object = library ? library->get_bus(nullptr) : nullptr;
        bus_ = object ? static_cast<quoril::ibus*>(object->GetInterface(&quoril::IID_ibus)) : nullptr;
        channel_ = static_cast<quoril::ichannel*>(bus.open_channel(immunizer::drive_actions::channel_name));
    }

    bool ready() const noexcept { return bus_ && channel_; }
    quoril::ibus* bus() const noexcept { return bus_; }
    quoril::ichannel* channel() const noexcept { return channel_; }

    bus::message_ref create(const std::vector<key_value>& keys) const
    {
        bus::message_ref message(bus_->get_endpoint()->create_message(0));
        if (message) set_keys(message.get(), keys);
        return message;
    }

    // Sends a request built from keys; the status and, on success, the reply.
    uint32_t send(const std::vector<key_value>& keys, bus::message_ref& reply, uint32_t timeout_ms = generous_ms) const
    {
        bus::message_ref request = create(keys);
        return send(request, reply, timeout_ms);
    }
    uint32_t send(const bus::message_ref& request, bus::message_ref& reply, uint32_t timeout_ms = generous_ms) const
    {
        request->commit();
        return bus::send_request(channel_, request.get(), timeout_ms, reply);
    }

    // A request with its envelope, then the given keys.
    static std::vector<key_value> request(const char* method, std::vector<key_value> payload = {})
    {
        std::vector<key_value> keys{string_key("module", "usb_immunizer"), string_key("method", method),
                                    integer_key("version", 1)};
        keys.insert(keys.end(), payload.begin(), payload.end());
        return keys;
    }

private:
    quoril::ibus* bus_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
};

// A subscriber of the channel that hands every message to a callback, which
// may answer it with the reply keys it returns (or no reply).
class channel_subscriber {
public:
    using responder = std::function<std::optional<std::vector<key_value>>(const message_view& request)>;

    channel_subscriber(const bus_peer& peer, responder respond) : peer_(peer), respond_(std::move(respond))
    {
        subscription_ = peer.channel()->subscribe();
        if (subscription_) subscription_->set_handler(&on_message, this, 0);
    }
    ~channel_subscriber()
    {
        if (subscription_) peer_.channel()->unsubscribe(subscription_);
    }
    channel_subscriber(const channel_subscriber&) = delete;
    channel_subscriber& operator=(const channel_subscriber&) = delete;

    bool ready() const noexcept { return subscription_ != nullptr; }

    std::vector<message_view> received() const
    {
        const std::lock_guard guard(lock_);
        return received_;
    }
    // True once count messages arrived.
    bool wait_for(size_t count) const
    {
        std::unique_lock guard(lock_);
        return arrived_.wait_for(guard, std::chrono::milliseconds(generous_ms),
                                 [&] { return received_.size() >= count; });
    }

private:
    static void on_message(quoril::imessage* message, void* context) noexcept
    {
        auto* const self = static_cast<channel_subscriber*>(context);
        try {
            const message_view view = message_view::of(message);
            std::optional<std::vector<key_value>> answer;
            if (self->respond_) answer = self->respond_(view);
            {
                // Kept before the reply: the requester may look as soon as its send returns.
                const std::lock_guard guard(self->lock_);
                self->received_.push_back(view);
                self->arrived_.notify_all();
            }
            if (answer) {
                bus::message_ref reply = self->peer_.create(*answer);
                reply->commit();
                message->reply(reply.get());
            }
        } catch (...) {
        }
    }

    const bus_peer& peer_;
    responder respond_;
    quoril::isubscription* subscription_ = nullptr;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<message_view> received_;
};

}  // namespace qz::testing
