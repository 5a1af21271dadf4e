#pragma once
// The bus's own delivery threads. Threads start on demand, so several
// deliveries can run at once (a handler may block, or send in turn), and end
// when idle. Each holds a reference to this library and leaves through
// FreeLibraryAndExitThread: the library cannot be unloaded under a running
// delivery thread.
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

    // False when the task could not be queued (no memory, no thread).
    bool run(task work) noexcept;
    // Winds down and waits until every delivery thread has ended and given
    // back its reference to the library (the last factory object went; tests,
    // between cases).
    void quiesce() noexcept;

private:
    static DWORD WINAPI thread_main(void* pool) noexcept;
    void work_loop() noexcept;
    // Under lock_: handles of threads that have ended are closed and forgotten.
    void close_ended_threads() noexcept;

    testbed::slim_lock lock_;
    testbed::slim_condition queued_;
    std::deque<task> tasks_;
    int32_t threads_ = 0;
    int32_t idle_ = 0;
    bool winding_down_ = false;
    struct started_thread {
        qz::framework::unique_handle handle;
        DWORD id;
    };
    std::vector<started_thread> handles_;  // threads that run, or ended since the last thread start
};

delivery_pool& pool() noexcept;

}  // namespace quoril_testbed
