#pragma once
// The bus deliveries running in an object, counted by the object itself: what
// they use is torn down only once they have ended, whether or not the bus's
// unsubscribe waits for its running handlers. Kept apart from the object (as a
// static of the module) and handing out the object only to admitted
// deliveries, it also turns away a delivery that the bus began before the
// teardown but called only after it, when the object may be gone.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/cache_line.h"

namespace qz::immunizer {

class running_deliveries {
public:
    constexpr running_deliveries() noexcept = default;
    running_deliveries(const running_deliveries&) = delete;
    running_deliveries& operator=(const running_deliveries&) = delete;

    // Deliveries are admitted to owner from now on (what they use is in place).
    void open(void* owner) noexcept;
    // No delivery is admitted any more; returns once every admitted one has left.
    void close_and_wait() noexcept;

    // One delivery, admitted or turned away; an admitted one leaves when this goes.
    class scope {
    public:
        explicit scope(running_deliveries& deliveries) noexcept
            : m_deliveries(deliveries), m_admitted(deliveries.enter())
        {
        }
        ~scope()
        {
            if (m_admitted) m_deliveries.leave();
        }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

        explicit operator bool() const noexcept { return m_admitted; }
        // The object the deliveries are admitted to, while this one is admitted.
        void* owner() const noexcept { return m_admitted ? m_deliveries.m_owner.load() : nullptr; }

    private:
        running_deliveries& m_deliveries;
        const bool m_admitted;
    };

private:
    bool enter() noexcept;
    void leave() noexcept;

    // Every delivery writes the count, on whatever thread the bus runs it: the
    // padding keeps it off the cache lines of the owner's other fields, which
    // every delivery reads.
    [[maybe_unused]] char m_apart_before[framework::cache_line_size] = {};
    std::atomic<int32_t> m_running{0};
    std::atomic<bool> m_open{false};
    std::atomic<void*> m_owner{nullptr};
    [[maybe_unused]] char m_apart_after[framework::cache_line_size] = {};
};

}  // namespace qz::immunizer
