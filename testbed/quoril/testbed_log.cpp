#include "testbed_log.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "quoril_testbed.h"
#include "slim_sync.h"
#include "testbed_script.h"

namespace quoril_testbed {

namespace {

// Kept for tests only (QZ_TESTBED_CAPTURE set as the library loads), and only
// the newest calls: a long run costs no memory.
constexpr size_t most_kept_calls = 16384;

testbed::slim_lock log_lock;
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

namespace {

// The program's observer, if it has one, is found once: every call of the bus comes here.
quoril_testbed_observe_fn observer() noexcept
{
    static const auto observe =
        qz::framework::proc<quoril_testbed_observe_fn>(::GetModuleHandleW(nullptr), "quoril_testbed_observe");
    return observe;
}

// Whether the observer takes every call now, or only the pipe's own state.
bool observer_takes_all() noexcept
{
    static const auto observe_all =
        qz::framework::proc<quoril_testbed_observe_all_fn>(::GetModuleHandleW(nullptr), "quoril_testbed_observe_all");
    return !observe_all || observe_all() != 0;
}

// Found while the library loads: found at a first use, two threads that log at
// once would meet in the one-time guard of the library's own C++ runtime, which
// the thread sanitizer of the Linux host build does not see.
[[maybe_unused]] const bool found_at_load = (keeping_calls(), observer(), observer_takes_all(), true);

bool state_line(const char* what) noexcept
{
    return std::strcmp(what, "listening") == 0 || std::strcmp(what, "refused") == 0;
}

}  // namespace

bool calls_wanted() noexcept { return keeping_calls() || (observer() && observer_takes_all()); }

void log_call(const char* what, const std::string& detail) noexcept
{
    const auto observe = observer();
    const bool observed = observe && (state_line(what) || observer_takes_all());
    if (!observed && !keeping_calls()) return;
    try {
        std::string line = what;
        if (!detail.empty()) line += " " + detail;
        if (keeping_calls()) {
            const std::lock_guard guard(log_lock);
            if (kept_calls().size() >= most_kept_calls) kept_calls().pop_front();
            kept_calls().push_back(line);
        }
        // Outside the lock: calls of many threads reach the observer side by side.
        if (observed) observe(line.c_str());
    } catch (...) {
    }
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
    quoril_testbed::reset_script();
}
