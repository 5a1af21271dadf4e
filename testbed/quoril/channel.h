#pragma once
// A channel of the in-process bus and its subscriptions.
//
// A channel delivers to its local subscriptions on the delivery pool, and to
// its route: the owner's process over the endpoint's pipe when the channel is
// owned elsewhere, or the connected peers when this process serves it. A
// channel opened by the host's own application counts as owned here, and then
// a route to another owner is not taken.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/win32.h"
#include "message.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "route.h"
#include "slim_sync.h"

namespace quoril_testbed {

class channel;
class reply_slot;

class subscription final : public quoril::isubscription {
public:
    explicit subscription(channel* owner) noexcept : channel_(owner) {}

    quoril::ichannel* get_channel() noexcept override;
    uint32_t set_handler(quoril::message_handler handler, void* context, uint32_t flags) noexcept override;

    // Only messages whose string value under key is value are queued for it
    // from then on; a later filter replaces an earlier one.
    uint32_t set_filter(const char* key, const char* value) noexcept;
    // Whether a delivery of m is queued: open, with a handler, and m passes the filter.
    bool takes(const message& m) noexcept;

    // Runs the handler unless the subscription has ended; false when it did not
    // run. held, the delivery's reference, goes back before the handler counts as ended.
    bool deliver(counted_message& held) noexcept;
    // After it returns no handler runs and none will start (a handler that
    // ends its own subscription is not waited for).
    void close() noexcept;

private:
    struct filter {
        std::string key;
        std::string value;
    };

    channel* const channel_;
    testbed::slim_lock lock_;
    testbed::slim_condition idle_;
    quoril::message_handler handler_ = nullptr;
    void* context_ = nullptr;
    // Replaced whole, so that a delivery checks it outside the lock without a copy.
    std::shared_ptr<const filter> filter_;
    bool closed_ = false;
    std::vector<DWORD> running_;  // threads inside the handler
};

class channel final : public quoril::ichannel {
public:
    explicit channel(std::string name) : name_(std::move(name)) {}

    uint32_t post(quoril::imessage* message) noexcept override;
    uint32_t send(quoril::imessage* request, quoril::imessage** reply, uint32_t timeout_ms) noexcept override;
    quoril::isubscription* subscribe() noexcept override;
    void unsubscribe(quoril::isubscription* subscription) noexcept override;

    // set_filter of that subscription when it is one of this channel's; ERROR_NOT_FOUND otherwise.
    uint32_t filter(const quoril::isubscription* subscription, const char* key, const char* value) noexcept;

    const std::string& name() const noexcept { return name_; }

    // Queues one delivery per open subscription of this process that takes m; the number queued.
    int32_t deliver_local(message* m, const std::shared_ptr<reply_slot>& slot) noexcept;
    // A post that a peer of the served pipe made: to the subscriptions of this
    // process (the owner's) only, and dropped with a record when it names a
    // request, which only a send may carry.
    void deliver_peer_post(message* m, const std::string& from) noexcept;

    // served: this process serves the channel on route; otherwise route leads to its owner.
    void set_route(std::shared_ptr<route> way, bool served) noexcept;
    void clear_route(const route* way) noexcept;
    // The host's own application opened it: the owner is in this process.
    void claim() noexcept;

private:
    // Local deliveries and the route; the number of deliveries that may answer.
    int32_t deliver_all(message* m, const std::shared_ptr<reply_slot>& slot) noexcept;
    std::shared_ptr<route> outward() noexcept;

    const std::string name_;
    testbed::slim_lock lock_;
    using subscription_list = std::vector<std::shared_ptr<subscription>>;
    // Replaced whole when it changes, so that a delivery takes it without a copy; never null.
    std::shared_ptr<const subscription_list> subscriptions_ = std::make_shared<const subscription_list>();
    // Ended subscriptions stay allocated while the library is loaded, so a
    // late get_channel or unsubscribe on one is harmless.
    std::vector<std::shared_ptr<subscription>> ended_;
    std::shared_ptr<route> served_;  // the pipe this process serves the channel on
    // The pipes to the owner's process, one per application that reaches it; the latest is used.
    std::vector<std::shared_ptr<route>> upstream_;
    bool claimed_ = false;
};

}  // namespace quoril_testbed
