#pragma once
// The proxy's hold on the drive-action channel and its subscription.
#include "framework/unique_resource.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz::bus {

// A channel and the bus that gave it; both borrowed.
struct channel_holder {
    quoril::ibus* bus = nullptr;
    quoril::ichannel* channel = nullptr;
};

namespace close_policy {
// Ends the subscription (get_channel, then unsubscribe), which returns only
// once no handler of it runs any more.
struct subscription {
    using handle = quoril::isubscription*;
    quoril::ibus* bus = nullptr;  // the bus that gave the channel, kept with it and not released
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept;
};
}  // namespace close_policy

// A replacement stores the new subscription before the old one ends.
using subscription_holder = framework::unique_resource<close_policy::subscription>;

// subscribe on the holder's channel; empty when it cannot.
subscription_holder subscribe_channel(const channel_holder& holder) noexcept;

}  // namespace qz::bus
