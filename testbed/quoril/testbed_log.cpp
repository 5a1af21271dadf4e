#include "testbed_log.h"

#include <deque>
#include <mutex>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "quoril_testbed.h"
#include "testbed_script.h"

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

namespace {

// The program's observer, if it has one, is found once: every call of the bus comes here.
quoril_testbed_observe_fn observer() noexcept
{
    static const auto observe =
        qz::framework::proc<quoril_testbed_observe_fn>(::GetModuleHandleW(nullptr), "quoril_testbed_observe");
    return observe;
}

}  // namespace

bool calls_wanted() noexcept { return observer() || keeping_calls(); }

void log_call(const char* what, const std::string& detail) noexcept
{
    const auto observe = observer();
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
