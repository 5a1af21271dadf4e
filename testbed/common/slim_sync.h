#pragma once
// The system's slim lock and condition variable, for every lock and wait of
// the testbed. The C++ runtime's mutex here waits on an event and its
// condition variable on semaphores, a round trip to the kernel whenever two
// threads meet; these wait in user mode.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/win32.h"

namespace testbed {

#if !defined(_WIN32)
// The Linux host build: the C++ runtime's own, which its sanitizers know.
using slim_lock = std::mutex;
using slim_condition = std::condition_variable;
#else
class slim_lock {
public:
    slim_lock() noexcept = default;
    slim_lock(const slim_lock&) = delete;
    slim_lock& operator=(const slim_lock&) = delete;

    void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
    bool try_lock() noexcept { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native() noexcept { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class slim_condition {
public:
    slim_condition() noexcept = default;
    slim_condition(const slim_condition&) = delete;
    slim_condition& operator=(const slim_condition&) = delete;

    void notify_one() noexcept { ::WakeConditionVariable(&condition_); }
    void notify_all() noexcept { ::WakeAllConditionVariable(&condition_); }

    template <class Predicate>
    void wait(std::unique_lock<slim_lock>& held, Predicate done) noexcept
    {
        while (!done()) ::SleepConditionVariableSRW(&condition_, held.mutex()->native(), INFINITE, 0);
    }

    // Waits until done() holds or timeout has passed; what done() says last.
    template <class Predicate>
    bool wait_for(std::unique_lock<slim_lock>& held, std::chrono::milliseconds timeout, Predicate done) noexcept
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::min(timeout, std::chrono::milliseconds(longest_wait_ms));
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return done();
            ::SleepConditionVariableSRW(&condition_, held.mutex()->native(),
                                        static_cast<DWORD>(std::min<long long>(left, INFINITE - 1)), 0);
        }
        return true;
    }

private:
    // Beyond any wait of the bus (its longest is a DWORD of milliseconds).
    static constexpr long long longest_wait_ms = 60ll * 24 * 3600 * 1000;
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};
#endif

}  // namespace testbed
