#include "immunizer/running_deliveries.h"

namespace qz::immunizer {

void running_deliveries::open(void* owner) noexcept
{
    m_owner.store(owner);
    m_open.store(true);
}

void running_deliveries::close_and_wait() noexcept
{
    // The store comes before the count is read and a delivery counts itself
    // before it reads the flag (both sequentially consistent): a delivery that
    // the wait does not see is one that sees the flag down.
    m_open.store(false);
    for (int32_t running = m_running.load(); running != 0; running = m_running.load()) m_running.wait(running);
    m_owner.store(nullptr);
}

bool running_deliveries::enter() noexcept
{
    m_running.fetch_add(1);
    if (m_open.load()) return true;
    leave();
    return false;
}

void running_deliveries::leave() noexcept
{
    // The notification names the count's address only: the object may already
    // be gone once the count is down, and nothing here reads it again.
    if (m_running.fetch_sub(1) == 1) m_running.notify_all();
}

}  // namespace qz::immunizer
