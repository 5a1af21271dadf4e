#pragma once
// The system's slim lock and condition variable, for every lock and wait of
// the testbed. The C++ runtime's mutex here waits on an event and its
// condition variable on semaphores, a round trip to the kernel whenever two
// threads meet; these wait in user mode.
#include <algorithm>
#include <atomic>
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
// Wine's slim lock wakes on every release, and each wake or wait there spins
// on a lock shared by every address that hashes alike: a thread preempted in
// it leaves the others spinning for a whole time slice. These wake only when
// somebody waits, and wait on their own word.
class slim_lock {
public:
    slim_lock() noexcept = default;
    slim_lock(const slim_lock&) = delete;
    slim_lock& operator=(const slim_lock&) = delete;

    void lock() noexcept
    {
        LONG expected = free_;
        if (!state_.compare_exchange_strong(expected, held_, std::memory_order_acquire)) lock_contended();
    }
    bool try_lock() noexcept
    {
        LONG expected = free_;
        return state_.compare_exchange_strong(expected, held_, std::memory_order_acquire);
    }
    void unlock() noexcept
    {
        if (state_.exchange(free_, std::memory_order_release) == awaited_) ::WakeByAddressSingle(&state_);
    }

private:
    void lock_contended() noexcept
    {
        // A holder on another core is usually out within a few hundred cycles.
        for (int spin = 0; spin < spin_limit_; ++spin) {
            YieldProcessor();
            LONG expected = free_;
            if (state_.load(std::memory_order_relaxed) == free_ &&
                state_.compare_exchange_strong(expected, held_, std::memory_order_acquire))
                return;
        }
        while (state_.exchange(awaited_, std::memory_order_acquire) != free_) {
            LONG awaited = awaited_;
            ::WaitOnAddress(&state_, &awaited, sizeof awaited, INFINITE);
        }
    }

    static constexpr LONG free_ = 0, held_ = 1, awaited_ = 2;
    static constexpr int spin_limit_ = 64;
    std::atomic<LONG> state_{free_};
};

class slim_condition {
public:
    slim_condition() noexcept = default;
    slim_condition(const slim_condition&) = delete;
    slim_condition& operator=(const slim_condition&) = delete;

    void notify_one() noexcept
    {
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        sequence_.fetch_add(1, std::memory_order_seq_cst);
        ::WakeByAddressSingle(&sequence_);
    }
    void notify_all() noexcept
    {
        if (waiters_.load(std::memory_order_seq_cst) == 0) return;
        sequence_.fetch_add(1, std::memory_order_seq_cst);
        ::WakeByAddressAll(&sequence_);
    }

    template <class Predicate>
    void wait(std::unique_lock<slim_lock>& held, Predicate done) noexcept
    {
        while (!done()) sleep(held, INFINITE);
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
            sleep(held, static_cast<DWORD>(std::min<long long>(left, INFINITE - 1)));
        }
        return true;
    }

private:
    // A waiter counts itself and reads the sequence under the lock, so a
    // notifier that changed the state under it either finds the waiter
    // counted or the sequence already moved on.
    void sleep(std::unique_lock<slim_lock>& held, DWORD timeout_ms) noexcept
    {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        ULONG seen = sequence_.load(std::memory_order_seq_cst);
        held.unlock();
        ::WaitOnAddress(&sequence_, &seen, sizeof seen, timeout_ms);
        held.lock();
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Beyond any wait of the bus (its longest is a DWORD of milliseconds).
    static constexpr long long longest_wait_ms = 60ll * 24 * 3600 * 1000;
    std::atomic<ULONG> sequence_{0};
    std::atomic<LONG> waiters_{0};
};
#endif

}  // namespace testbed
