#pragma once
// The proxy's hold on the drive-action channel and its subscription.
#include <utility>

#include "qzusbizcomm/bus_interfaces.h"

namespace qz::bus {

// A channel and the bus that gave it; both borrowed.
struct channel_holder {
    quoril::ibus* bus = nullptr;
    quoril::ichannel* channel = nullptr;
};

// Ends its subscription when destroyed (get_channel, then unsubscribe), which
// returns only once no handler of it runs any more.
class subscription_holder {
public:
    subscription_holder() noexcept = default;
    subscription_holder(quoril::ibus* bus, quoril::isubscription* subscription) noexcept
        : bus_(bus), subscription_(subscription)
    {
    }
    ~subscription_holder() { reset(); }
    subscription_holder(subscription_holder&& other) noexcept
        : bus_(std::exchange(other.bus_, nullptr)), subscription_(std::exchange(other.subscription_, nullptr))
    {
    }
    // The new subscription is stored before the old one ends.
    subscription_holder& operator=(subscription_holder&& other) noexcept;
    subscription_holder(const subscription_holder&) = delete;
    subscription_holder& operator=(const subscription_holder&) = delete;

    quoril::ibus* bus() const noexcept { return bus_; }
    quoril::isubscription* subscription() const noexcept { return subscription_; }
    explicit operator bool() const noexcept { return subscription_ != nullptr; }

    void reset() noexcept;

private:
    quoril::ibus* bus_ = nullptr;
    quoril::isubscription* subscription_ = nullptr;
};

// subscribe on the holder's channel: (bus, subscription), or empty.
subscription_holder subscribe_channel(const channel_holder& holder) noexcept;

}  // namespace qz::bus
