#pragma once
// The bus's own delivery threads. Threads start on demand, so several
// deliveries can run at once (a handler may block, or send in turn), and end
// when idle. Each holds a reference to this library and leaves through
// FreeLibraryAndExitThread: the library cannot be unloaded under a running
// delivery thread.
//
// A task goes to the thread that became idle last, woken alone on a word of
// its own (no lock to take again once woken): the fewest threads stay busy and
// warm, and the others time out and end. A shared condition wakes its waiters
// in turn here, every idle thread once in a while, so none would time out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "slim_sync.h"

namespace quoril_testbed {

class delivery_pool {
public:
    using task = std::function<void()>;

    explicit delivery_pool(std::chrono::milliseconds idle_lifetime = std::chrono::milliseconds(2000)) noexcept
        : idle_lifetime_(idle_lifetime)
    {
    }
    delivery_pool(const delivery_pool&) = delete;
    delivery_pool& operator=(const delivery_pool&) = delete;

    // False when the task could not be queued (no memory, no thread).
    bool run(task work) noexcept;
    // Winds down and waits until every delivery thread has ended and given
    // back its reference to the library (the last factory object went; tests,
    // between cases).
    void quiesce() noexcept;

    // Threads that run now, and how many of them wait for a task.
    int32_t threads() noexcept;
    int32_t idle_threads() noexcept;

    static constexpr int32_t most_threads = 32;

private:
    enum call : uint32_t { none, handed, leave };
    // A thread's own place: where it is woken and handed its task. Places
    // outlive their threads, so a wake-up that comes late finds its word.
    struct place {
        delivery_pool* pool = nullptr;
        bool taken = false;  // under lock_
        std::atomic<uint32_t> called{none};
        task work;  // set under lock_ before called becomes handed
#if !defined(_WIN32)
        testbed::slim_condition woken;  // the host build's sanitizers know no wait on an address
#endif
    };

    static DWORD WINAPI thread_main(void* own) noexcept;
    void work_loop(place& self) noexcept;
    // Waits until the place is called or the idle lifetime has passed; what
    // it was called for, and the lock held when none.
    uint32_t wait_for_call(std::unique_lock<testbed::slim_lock>& guard, place& self) noexcept;
    static void wake(place& called) noexcept;
    // Under lock_.
    bool start_thread() noexcept;
    void close_ended_threads() noexcept;

    const std::chrono::milliseconds idle_lifetime_;
    testbed::slim_lock lock_;
    std::deque<task> tasks_;  // only while no thread is idle
    place places_[most_threads];
    place* idle_[most_threads] = {};  // a stack: the last idle on top
    int32_t idle_count_ = 0;
    int32_t threads_ = 0;
    int32_t starting_ = 0;  // started, not yet at their first task
    bool winding_down_ = false;
    struct started_thread {
        qz::framework::unique_handle handle;
        DWORD id;
    };
    std::vector<started_thread> handles_;  // threads that run, and up to as many again that ended
};

delivery_pool& pool() noexcept;

}  // namespace quoril_testbed
