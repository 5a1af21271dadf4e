#include "testbed_log.h"

#include <deque>
#include <mutex>
#include <string_view>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "quoril_testbed.h"

namespace quoril_testbed {

namespace {

// Kept for tests only (QZ_TESTBED_CAPTURE set as the library loads), and only
// the newest calls: a long run costs no memory.
constexpr size_t most_kept_calls = 16384;

std::mutex log_lock;
std::deque<std::string>& kept_calls()
{
    static std::deque<std::string> calls;
    return calls;
}

bool keeping_calls()
{
    static const bool keeping = ::GetEnvironmentVariableW(L"QZ_TESTBED_CAPTURE", nullptr, 0) > 0;
    return keeping;
}

}  // namespace

void log_call(const char* what, const std::string& detail) noexcept
{
    // The program's observer, if it has one, is found once: every call of the bus comes here.
    static const auto observe =
        qz::framework::proc<quoril_testbed_observe_fn>(::GetModuleHandleW(nullptr), "quoril_testbed_observe");
    if (!observe && !keeping_calls()) return;
    try {
        std::string line = what;
        if (!detail.empty()) line += " " + detail;
        const std::lock_guard guard(log_lock);
        if (keeping_calls()) {
            if (kept_calls().size() >= most_kept_calls) kept_calls().pop_front();
            kept_calls().push_back(line);
        }
        if (observe) observe(line.c_str());
    } catch (...) {
    }
}

script& scripted() noexcept
{
    static script instance;
    return instance;
}

bool take(std::atomic<int64_t>& count) noexcept
{
    int64_t current = count.load();
    while (current > 0)
        if (count.compare_exchange_weak(current, current - 1)) return true;
    return false;
}

}  // namespace quoril_testbed

extern "C" void QuorilTestbedCalls(quoril_testbed_line_visitor visitor, void* context) noexcept
{
    const std::lock_guard guard(quoril_testbed::log_lock);
    for (const std::string& line : quoril_testbed::kept_calls()) visitor(line.c_str(), context);
}

extern "C" void QuorilTestbedClear() noexcept
{
    const std::lock_guard guard(quoril_testbed::log_lock);
    quoril_testbed::kept_calls().clear();
    quoril_testbed::script& s = quoril_testbed::scripted();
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
}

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
    else if (name == "send_status") s.send_status = static_cast<uint32_t>(value);
    else if (name == "post_status") s.post_status = static_cast<uint32_t>(value);
    else if (name == "send_without_reply") s.send_without_reply = value != 0;
    else if (name == "unsubscribe_without_wait") s.unsubscribe_without_wait = value != 0;
    // A misspelt fault must not pass for one that injects nothing.
    else return ERROR_INVALID_PARAMETER;
    return 0;
}
