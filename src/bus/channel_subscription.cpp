/*
 * Opens a subscription on a borrowed channel and ends it through the channel that the subscription
 * itself reports, not through the bus stored in the policy.
 */
#include "bus/channel_subscription.h"

namespace qz::bus {

void close_policy::subscription::close(handle value) noexcept
{
    if (quoril::ichannel* const channel = value->get_channel()) channel->unsubscribe(value);
}

subscription_holder subscribe_channel(const channel_holder& holder) noexcept
{
    if (!holder.channel) return {};
    quoril::isubscription* const subscription = holder.channel->subscribe();
    if (!subscription) return {};
    return subscription_holder(subscription, {holder.bus});
}

}  // namespace qz::bus
