/*
 * Describes to the bus library one channel and one owned endpoint route for it, both fixed. Each
 * enumerator that has an element yields it at index 0 and then returns false, so progress lives in
 * the caller's index and the object itself never changes. The endpoint text is built at
 * construction and handed out as a pointer, so the object must outlive its use.
 */
#pragma once
// The agent's configuration of its own bus: the application "qzagent" owns
// the drive-action channel and serves it on this user's endpoint.
#include <string>

#include "host_common.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz_host {

class agent_bus_config final : public quoril::ibus_config3 {
public:
    agent_bus_config() : endpoint_(channel_endpoint()) {}

    void* GetInterface(const qz::interface_id* iid) noexcept override
    {
        if (!iid) return nullptr;
        // One pointer answers all four identifiers because the interfaces form a single
        // inheritance chain.
        for (const qz::interface_id* known : {&qz::IID_IQzBaseInterface, &quoril::IID_ibus_config,
                                              &quoril::IID_ibus_config2, &quoril::IID_ibus_config3})
            if (qz::same_id(*iid, *known)) return static_cast<quoril::ibus_config3*>(this);
        return nullptr;
    }
    bool get_first_switch() noexcept override { return true; }
    bool next_channel(uint64_t* index, const char** name) noexcept override
    {
        if (!index || *index >= 1) return false;
        *name = channel_name;
        ++*index;
        return true;
    }
    // Ends at once: the route is listed by next_owned_endpoint_channel, which can also name its
    // target channel and owner.
    bool next_endpoint_channel(uint64_t*, const char**, const char**, int32_t*, quoril::config_value*) noexcept override
    {
        return false;
    }
    bool next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                     quoril::config_value* parameter, const char** target,
                                     const char** owner) noexcept override
    {
        // Index 0 fills the outputs and becomes 1; the next call returns false and leaves them
        // untouched.
        if (!index || *index >= 1) return false;
        *channel = channel_name;
        *endpoint = endpoint_.c_str();
        *kind = qz::drive_action_channel::kind;
        *parameter = quoril::config_value{quoril::config_value::integer_tag, 0, {1}};
        *target = channel_name;
        *owner = owner_name;
        ++*index;
        return true;
    }
    bool next_desktop(uint64_t*, const wchar_t**) noexcept override { return false; }
    bool get_second_switch() noexcept override { return true; }

    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    const std::string endpoint_;
};

}  // namespace qz_host
