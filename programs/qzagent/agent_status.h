#pragma once
// The agent's answer to "get_agent_status" of module "qzagent" on its own
// channel: who serves it and how. The proxy sees the request too and leaves
// it alone, as it does with every method it has no handler for. Where the bus
// can filter a subscription, the module's own traffic never reaches this one.
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include "bus_application.h"
#include "host_common.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz_host {

// The status object as the agent tells it.
inline nlohmann::json agent_status_json(const std::string& pipe, const std::string& log_level,
                                        const std::wstring& log_file)
{
    nlohmann::json requests = nlohmann::json::array();
    for (const char* name : channel_requests) requests.push_back(name);
    requests.push_back(status_method);
    nlohmann::json posts = nlohmann::json::array();
    for (const char* name : channel_posts) posts.push_back(name);
    return {{"pid", ::GetCurrentProcessId()}, {"pipe", pipe},
            {"channel", channel_name},        {"owner", owner_name},
            {"requests", requests},           {"posts", posts},
            {"log_level", log_level},         {"log_file", testbed::utf8(log_file)}};
}

// Subscribed to the channel while it lives; answers the status request only,
// with how many instances of the pipe listen at that moment.
class agent_status_responder {
public:
    agent_status_responder(const bus_application& bus, const nlohmann::json& status)
        : status_(status), endpoint_(bus.endpoint())
    {
        using filter_fn = uint32_t (*)(quoril::isubscription*, const char*, const char*);
        filter_fn filter = nullptr;
        if (const HMODULE quoril = ::GetModuleHandleW(L"quoril.dll")) {
            listening_ = qz::framework::proc<int64_t (*)(int64_t*)>(quoril, "QuorilTestbedPipeListening");
            filter = qz::framework::proc<filter_fn>(quoril, "QuorilTestbedFilterSubscription");
        }
        channel_ = endpoint_ ? endpoint_->get_channel(channel_name) : nullptr;
        subscription_ = channel_ ? channel_->subscribe() : nullptr;
        if (!subscription_) return;
        // Before the handler, so that no drive request is handed to it; without
        // the filter every message comes, and the handler leaves the others.
        if (filter) filter(subscription_, "module", status_module);
        subscription_->set_handler(&agent_status_responder::on_message, this, 0);
    }
    ~agent_status_responder()
    {
        // Once unsubscribed, no delivery runs the handler any more.
        if (subscription_) channel_->unsubscribe(subscription_);
    }
    agent_status_responder(const agent_status_responder&) = delete;
    agent_status_responder& operator=(const agent_status_responder&) = delete;

    bool serving() const noexcept { return subscription_ != nullptr; }

private:
    static bool is(quoril::imessage* message, const char* key, const char* expected) noexcept
    {
        return message->has_key(key, quoril::value_type::string) &&
               std::strcmp(message->get_string(key), expected) == 0;
    }
    static void on_message(quoril::imessage* message, void* context) noexcept
    {
        auto& self = *static_cast<agent_status_responder*>(context);
        if (!message || !is(message, "module", status_module) || !is(message, "method", status_method)) return;
        const qz::framework::unique_reference<quoril::imessage> reply(self.endpoint_->create_message(0));
        if (!reply) return;
        std::string text;
        try {
            nlohmann::json status = self.status_;
            int64_t instances = 0;
            if (self.listening_) {
                status["listening"] = self.listening_(&instances);
                status["instances"] = instances;
            }
            text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (...) {
            return;
        }
        reply->set_integer("error", 0);
        reply->set_string(status_key, text.c_str());
        reply->commit();
        message->reply(reply.get());
    }

    const nlohmann::json status_;
    int64_t (*listening_)(int64_t*) = nullptr;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
    quoril::isubscription* subscription_ = nullptr;
};

}  // namespace qz_host
