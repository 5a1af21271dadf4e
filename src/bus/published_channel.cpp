#include "bus/published_channel.h"

#include <thread>

namespace qz::bus {

channel_holder published_channel::load() const noexcept
{
    for (;;) {
        const uint64_t before = m_version.load(std::memory_order_acquire);
        channel_holder holder{m_bus.load(std::memory_order_acquire), m_channel.load(std::memory_order_acquire)};
        // The acquiring loads above keep this one after them.
        if (before % 2 == 0 && m_version.load(std::memory_order_relaxed) == before) return holder;
        std::this_thread::yield();
    }
}

void published_channel::store(const channel_holder& holder) noexcept
{
    uint64_t version = m_version.load(std::memory_order_relaxed);
    for (;;) {
        if (version % 2 == 0 &&
            m_version.compare_exchange_weak(version, version + 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        std::this_thread::yield();
        version = m_version.load(std::memory_order_relaxed);
    }
    // A reader that sees either new pointer sees the odd version after it.
    m_bus.store(holder.bus, std::memory_order_release);
    m_channel.store(holder.channel, std::memory_order_release);
    m_version.store(version + 2, std::memory_order_release);
}

}  // namespace qz::bus
