/*
 * Keeps one set of fault settings that tests write by name through QuorilTestbedScript and that
 * other code reads through scripted() and take(). The settings are separate atomics, so they can
 * change without a lock while other threads read them, but a reset is not one atomic step. take()
 * uses up a counted fault; flags and status codes stay until they are overwritten or reset.
 */
#include "testbed_script.h"

#include <string_view>

#include "framework/win32.h"
#include "quoril_testbed.h"

namespace quoril_testbed {

script& scripted() noexcept
{
    static script instance;
    return instance;
}

bool take(std::atomic<int64_t>& count) noexcept
{
    int64_t current = count.load();
    // A failed exchange reloads current, so threads that race for the last count cannot both take
    // it or push it below zero.
    while (current > 0)
        if (count.compare_exchange_weak(current, current - 1)) return true;
    return false;
}

void reset_script() noexcept
{
    script& s = scripted();
    s.failing_messages = 0;
    s.failing_subscriptions = 0;
    s.failing_buses = 0;
    s.failing_endpoints = 0;
    s.failing_channels = 0;
    s.process_bus_hidden = false;
    s.send_status = 0;
    s.post_status = 0;
    s.send_without_reply = false;
    s.unsubscribe_without_wait = false;
    s.hold_before_handler = false;
    // Wakes the threads blocked on the flag; the store alone would not. It must come after the
    // store, or they would see the old value and sleep on.
    s.hold_before_handler.notify_all();
}

}  // namespace quoril_testbed

extern "C" uint32_t QuorilTestbedScript(const char* what, int64_t value) noexcept
{
    if (!what) return ERROR_INVALID_PARAMETER;
    quoril_testbed::script& s = quoril_testbed::scripted();
    const std::string_view name = what;
    if (name == "fail_create_message") s.failing_messages = value;
    else if (name == "fail_subscribe") s.failing_subscriptions = value;
    else if (name == "fail_get_bus") s.failing_buses = value;
    else if (name == "fail_get_endpoint") s.failing_endpoints = value;
    else if (name == "fail_get_channel") s.failing_channels = value;
    else if (name == "hide_process_bus") s.process_bus_hidden = value != 0;
    else if (name == "hold_before_handler") {
        s.hold_before_handler = value != 0;
        s.hold_before_handler.notify_all();
    } else if (name == "send_status") s.send_status = static_cast<uint32_t>(value);
    else if (name == "post_status") s.post_status = static_cast<uint32_t>(value);
    else if (name == "send_without_reply") s.send_without_reply = value != 0;
    else if (name == "unsubscribe_without_wait") s.unsubscribe_without_wait = value != 0;
    // A misspelt fault must not pass for one that injects nothing.
    else return ERROR_INVALID_PARAMETER;
    return 0;
}
