#include "immunizer/running_deliveries.h"

namespace qz::immunizer {

void running_deliveries::open() noexcept { open_.store(true); }

void running_deliveries::close_and_wait() noexcept
{
    // The store comes before the count is read and a delivery counts itself
    // before it reads the flag (both sequentially consistent): a delivery that
    // the wait does not see is one that sees the flag down.
    open_.store(false);
    std::unique_lock guard(lock_);
    ended_.wait(guard, [this] { return running_.load() == 0; });
}

bool running_deliveries::enter() noexcept
{
    running_.fetch_add(1);
    if (open_.load()) return true;
    leave();
    return false;
}

void running_deliveries::leave() noexcept
{
    const std::lock_guard guard(lock_);
    if (running_.fetch_sub(1) == 1) ended_.notify_all();
}

}  // namespace qz::immunizer
