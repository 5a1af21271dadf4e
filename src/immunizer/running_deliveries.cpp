#include "immunizer/running_deliveries.h"

namespace qz::immunizer {

void running_deliveries::open(void* owner) noexcept
{
    owner_.store(owner);
    open_.store(true);
}

void running_deliveries::close_and_wait() noexcept
{
    // The store comes before the count is read and a delivery counts itself
    // before it reads the flag (both sequentially consistent): a delivery that
    // the wait does not see is one that sees the flag down.
    open_.store(false);
    for (int32_t running = running_.load(); running != 0; running = running_.load()) running_.wait(running);
    owner_.store(nullptr);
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
    // The notification names the count's address only: the object may already
    // be gone once the count is down, and nothing here reads it again.
    if (running_.fetch_sub(1) == 1) running_.notify_all();
}

}  // namespace qz::immunizer
