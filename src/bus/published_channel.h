#pragma once
// The drive-action channel and the bus that gave it, published as one record.
#include <atomic>
#include <cstdint>

#include "bus/channel_subscription.h"

namespace qz::bus {

// Readers take a copy of the whole pair without writing to memory they share:
// every request and reply reads it, on as many threads as there are callers,
// while Init and UnInit replace it. A copy is never half of one pair and half
// of another; the pointers stay borrowed.
// ./run bench, 8 threads: 0.01-0.02 of a mutex-guarded copy's time (medians of 5 rounds, 4 runs).
class published_channel {
public:
    published_channel() noexcept = default;
    published_channel(const published_channel&) = delete;
    published_channel& operator=(const published_channel&) = delete;

    channel_holder load() const noexcept;
    // Stores made at once on several threads take turns.
    void store(const channel_holder& holder) noexcept;
    void clear() noexcept { store(channel_holder{}); }

private:
    // Odd while a store runs; a reader retries when it saw a store begin or end.
    std::atomic<uint64_t> m_version{0};
    std::atomic<quoril::ibus*> m_bus{nullptr};
    std::atomic<quoril::ichannel*> m_channel{nullptr};
};

}  // namespace qz::bus
