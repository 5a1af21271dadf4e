#include "delivery_pool.h"

#include <algorithm>
#include <new>
#include <utility>

#include "library_thread.h"

namespace quoril_testbed {

bool delivery_pool::run(task work) noexcept
{
    std::unique_lock guard(lock_);
    winding_down_ = false;
    if (idle_count_ > 0) {
        place& chosen = *idle_[--idle_count_];
        chosen.work = std::move(work);
        chosen.called.store(handed, std::memory_order_release);
        guard.unlock();
        wake(chosen);
        return true;
    }
    try {
        tasks_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Threads on their way to the queue take a task each; a blocked handler
    // never holds up another, so every other task gets a thread of its own.
    if (static_cast<int32_t>(tasks_.size()) > starting_ && threads_ < most_threads) start_thread();
    if (threads_ == 0) {
        tasks_.pop_back();
        return false;
    }
    return true;
}

bool delivery_pool::start_thread() noexcept
{
    place* const own = std::find_if(std::begin(places_), std::end(places_), [](const place& p) { return !p.taken; });
    if (own == std::end(places_)) return false;
    // Each look at a thread is a round trip to the kernel, under the lock that
    // every hand-off takes: made only once ended threads may hold as many
    // handles as the live ones can, not at every start of a burst.
    if (handles_.size() >= size_t{2} * most_threads) close_ended_threads();
    try {
        handles_.reserve(handles_.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    own->pool = this;
    own->called.store(none, std::memory_order_relaxed);
    DWORD id = 0;
    qz::framework::unique_handle thread = testbed::start_library_thread(&delivery_pool::thread_main, own, &id);
    if (!thread) return false;
    own->taken = true;
    ++threads_;
    ++starting_;
    handles_.push_back({std::move(thread), id});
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
    place* leaving[most_threads];
    int32_t left = 0;
    {
        const std::lock_guard guard(lock_);
        winding_down_ = true;
        handles.swap(handles_);
        while (idle_count_ > 0) {
            place& idle = *idle_[--idle_count_];
            idle.called.store(leave, std::memory_order_release);
            leaving[left++] = &idle;
        }
    }
    for (int32_t i = 0; i < left; ++i) wake(*leaving[i]);
    for (const started_thread& thread : handles) {
        // A delivery that gives back the last object does not wait for itself.
        if (thread.id != ::GetCurrentThreadId()) ::WaitForSingleObject(thread.handle.get(), 30000);
    }
}

int32_t delivery_pool::threads() noexcept
{
    const std::lock_guard guard(lock_);
    return threads_;
}

int32_t delivery_pool::idle_threads() noexcept
{
    const std::lock_guard guard(lock_);
    return idle_count_;
}

DWORD WINAPI delivery_pool::thread_main(void* own) noexcept
{
    place& self = *static_cast<place*>(own);
    self.pool->work_loop(self);
    testbed::leave_library_thread();
}

void delivery_pool::work_loop(place& self) noexcept
{
    std::unique_lock guard(lock_);
    --starting_;
    for (;;) {
        task work;
        if (!tasks_.empty()) {
            work = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (winding_down_) {
            break;
        } else {
            self.called.store(none, std::memory_order_relaxed);
            idle_[idle_count_++] = &self;
            const uint32_t called = wait_for_call(guard, self);
            if (called == none) {
                // Timed out, and nobody chose this thread meanwhile.
                idle_count_ = static_cast<int32_t>(std::remove(idle_, idle_ + idle_count_, &self) - idle_);
                break;
            }
            if (called == leave) {
                if (!guard.owns_lock()) guard.lock();
                break;
            }
            // Nobody touches a place's task until its thread is idle again.
            work = std::exchange(self.work, nullptr);
        }
        if (guard.owns_lock()) guard.unlock();
        work();
        work = nullptr;  // whatever the task held goes before the lock is taken again
        guard.lock();
    }
    --threads_;
    self.taken = false;
}

#if defined(_WIN32)

uint32_t delivery_pool::wait_for_call(std::unique_lock<testbed::slim_lock>& guard, place& self) noexcept
{
    guard.unlock();
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + idle_lifetime_;
    uint32_t unchanged = none;
    while (self.called.load(std::memory_order_acquire) == none) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        ::WaitOnAddress(&self.called, &unchanged, sizeof unchanged, static_cast<DWORD>(left));
    }
    if (const uint32_t called = self.called.load(std::memory_order_acquire); called != none) return called;
    // Chosen between the timeout and the lock, or not at all.
    guard.lock();
    return self.called.load(std::memory_order_acquire);
}

void delivery_pool::wake(place& called) noexcept { ::WakeByAddressSingle(&called.called); }

#else

uint32_t delivery_pool::wait_for_call(std::unique_lock<testbed::slim_lock>& guard, place& self) noexcept
{
    self.woken.wait_for(guard, idle_lifetime_, [&] { return self.called.load(std::memory_order_acquire) != none; });
    return self.called.load(std::memory_order_acquire);
}

void delivery_pool::wake(place& called) noexcept { called.woken.notify_one(); }

#endif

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
