#pragma once
// Counts what happened on other threads; a test waits, bounded, until enough has.
#include <condition_variable>
#include <mutex>

#include "waits.h"

namespace qz::testing {

class tally {
public:
    // Notified under the lock: a waiter may end the tally as soon as it sees the count.
    void add()
    {
        const std::lock_guard guard(lock_);
        ++count_;
        changed_.notify_all();
    }
    bool reaches(int count)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, generous, [&] { return count_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace qz::testing
