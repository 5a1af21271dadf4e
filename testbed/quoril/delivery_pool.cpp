#include "delivery_pool.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "library_thread.h"

namespace quoril_testbed {

namespace {
constexpr int32_t most_threads = 32;
constexpr auto idle_lifetime = std::chrono::milliseconds(2000);
}  // namespace

bool delivery_pool::run(task work) noexcept
{
    std::unique_lock guard(lock_);
    try {
        tasks_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
        return false;
    }
    winding_down_ = false;
    if (idle_ < static_cast<int32_t>(tasks_.size()) && threads_ < most_threads) {
        close_ended_threads();
        try {
            handles_.reserve(handles_.size() + 1);
            DWORD id = 0;
            qz::framework::unique_handle thread = testbed::start_library_thread(&delivery_pool::thread_main, this, &id);
            if (thread) {
                ++threads_;
                handles_.push_back({std::move(thread), id});
            }
        } catch (const std::bad_alloc&) {
        }
    }
    if (threads_ == 0) {
        tasks_.pop_back();
        return false;
    }
    guard.unlock();
    queued_.notify_one();
    return true;
}

void delivery_pool::close_ended_threads() noexcept
{
    const auto ended = std::remove_if(handles_.begin(), handles_.end(), [](const started_thread& thread) {
        return ::WaitForSingleObject(thread.handle.get(), 0) == WAIT_OBJECT_0;  // closed as it is erased
    });
    handles_.erase(ended, handles_.end());
}

void delivery_pool::quiesce() noexcept
{
    std::vector<started_thread> handles;
    {
        const std::lock_guard guard(lock_);
        winding_down_ = true;
        handles.swap(handles_);
    }
    queued_.notify_all();
    for (const started_thread& thread : handles) {
        // A delivery that gives back the last object does not wait for itself.
        if (thread.id != ::GetCurrentThreadId()) ::WaitForSingleObject(thread.handle.get(), 30000);
    }
}

DWORD WINAPI delivery_pool::thread_main(void* pool) noexcept
{
    static_cast<delivery_pool*>(pool)->work_loop();
    testbed::leave_library_thread();
}

void delivery_pool::work_loop() noexcept
{
    std::unique_lock guard(lock_);
    for (;;) {
        if (tasks_.empty()) {
            ++idle_;
            const bool woken =
                queued_.wait_for(guard, idle_lifetime, [this] { return !tasks_.empty() || winding_down_; });
            --idle_;
            if (tasks_.empty() && (!woken || winding_down_)) break;
            if (tasks_.empty()) continue;
        }
        task work = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        work();
        work = nullptr;  // whatever the task held goes before the lock is taken again
        guard.lock();
    }
    --threads_;
}

delivery_pool& pool() noexcept
{
    // Lives as long as the library: threads keep it loaded while they run.
    static delivery_pool instance;
    return instance;
}

namespace {
// Made while the library loads: made at a first use, two threads that deliver
// at once would meet in the one-time guard of the library's own C++ runtime,
// which the thread sanitizer of the Linux host build does not see.
[[maybe_unused]] const bool made_at_load = (pool(), true);
}  // namespace

}  // namespace quoril_testbed
