#include "bus/channel_subscription.h"

namespace qz::bus {

namespace {

void end_subscription(quoril::isubscription* subscription) noexcept
{
    if (!subscription) return;
    if (quoril::ichannel* const channel = subscription->get_channel()) channel->unsubscribe(subscription);
}

}  // namespace

subscription_holder& subscription_holder::operator=(subscription_holder&& other) noexcept
{
    if (this != &other) {
        quoril::isubscription* const previous = subscription_;
        bus_ = std::exchange(other.bus_, nullptr);
        subscription_ = std::exchange(other.subscription_, nullptr);
        end_subscription(previous);
    }
    return *this;
}

void subscription_holder::reset() noexcept
{
    quoril::isubscription* const subscription = std::exchange(subscription_, nullptr);
    bus_ = nullptr;
    end_subscription(subscription);
}

subscription_holder subscribe_channel(const channel_holder& holder) noexcept
{
    if (!holder.channel) return {};
    quoril::isubscription* const subscription = holder.channel->subscribe();
    if (!subscription) return {};
    return {holder.bus, subscription};
}

}  // namespace qz::bus
