#include "channel.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <variant>

#include "delivery_pool.h"
#include "framework/win32.h"
#include "qzusbizcomm/drive_action_channel.h"
#include "reply_slot.h"
#include "testbed_log.h"
#include "testbed_script.h"

namespace quoril_testbed {

quoril::ichannel* subscription::get_channel() noexcept
{
    const std::lock_guard guard(lock_);
    return closed_ ? nullptr : channel_;
}

uint32_t subscription::set_handler(quoril::message_handler handler, void* context, uint32_t) noexcept
{
    const std::lock_guard guard(lock_);
    if (closed_) return ERROR_INVALID_STATE;
    handler_ = handler;
    context_ = context;
    return 0;
}

uint32_t subscription::set_filter(const char* key, const char* value) noexcept
{
    if (!key || !value) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const filter> made;
    try {
        made = std::make_shared<const filter>(filter{key, value});
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::lock_guard guard(lock_);
    if (closed_) return ERROR_INVALID_STATE;
    filter_ = std::move(made);
    return 0;
}

bool subscription::takes(const message& m) noexcept
{
    std::shared_ptr<const filter> only;
    {
        const std::lock_guard guard(lock_);
        if (closed_ || !handler_) return false;
        only = filter_;
    }
    // Looked at under the message's lock only, never under both.
    return !only || m.with_data([&](const message_data& data) {
        const auto found = data.find(only->key);
        if (found == data.end()) return false;
        const std::string* const text = std::get_if<std::string>(&found->second);
        return text && *text == only->value;
    });
}

bool subscription::deliver(counted_message& held) noexcept
{
    message* const m = held.get();
    quoril::message_handler handler = nullptr;
    void* context = nullptr;
    const DWORD self = ::GetCurrentThreadId();
    {
        const std::lock_guard guard(lock_);
        if (closed_ || !handler_) return false;
        try {
            running_.push_back(self);
        } catch (const std::bad_alloc&) {
            return false;
        }
        handler = handler_;
        context = context_;
    }
    if (scripted().hold_before_handler.load()) {
        // Taken but not yet called: the window a subscriber's teardown must cover.
        log_call("held before handler", std::string());
        scripted().hold_before_handler.wait(true);
    }
    handler(m, context);
    // The delivery's reference goes back before the handler counts as ended, so
    // that whoever waited for it sees every reference of the delivery returned.
    held.reset();
    bool closing = false;
    {
        const std::lock_guard guard(lock_);
        running_.erase(std::find(running_.begin(), running_.end(), self));
        closing = closed_;
    }
    // Only a close waits for the handlers: the deliveries of an open one wake nobody.
    if (closing) idle_.notify_all();
    return true;
}

void subscription::close() noexcept
{
    const DWORD self = ::GetCurrentThreadId();
    std::unique_lock guard(lock_);
    closed_ = true;
    // A bus that promises less: no handler starts any more, but running ones may go on.
    if (scripted().unsubscribe_without_wait.load()) return;
    idle_.wait(guard, [&] {
        return std::all_of(running_.begin(), running_.end(), [self](DWORD thread) { return thread == self; });
    });
}

int32_t channel::deliver_all(message* m, const std::shared_ptr<reply_slot>& slot) noexcept
{
    int32_t queued = deliver_local(m, slot);
    if (const std::shared_ptr<route> way = outward()) queued += way->forward(*this, m, slot);
    return queued;
}

std::shared_ptr<route> channel::outward() noexcept
{
    const std::lock_guard guard(lock_);
    if (served_) return served_;
    return claimed_ || upstream_.empty() ? nullptr : upstream_.back();
}

void channel::set_route(std::shared_ptr<route> way, bool served) noexcept
{
    const std::lock_guard guard(lock_);
    if (served) {
        served_ = std::move(way);
        return;
    }
    try {
        upstream_.push_back(std::move(way));
    } catch (const std::bad_alloc&) {
    }
}

void channel::clear_route(const route* way) noexcept
{
    const std::lock_guard guard(lock_);
    if (served_.get() == way) served_.reset();
    upstream_.erase(std::remove_if(upstream_.begin(), upstream_.end(), [way](const auto& r) { return r.get() == way; }),
                    upstream_.end());
}

void channel::claim() noexcept
{
    const std::lock_guard guard(lock_);
    claimed_ = true;
}

int32_t channel::deliver_local(message* m, const std::shared_ptr<reply_slot>& slot) noexcept
{
    std::shared_ptr<const subscription_list> targets;
    {
        const std::lock_guard guard(lock_);
        targets = subscriptions_;
    }
    int32_t queued = 0;
    for (const auto& target : *targets) {
        if (!target->takes(*m)) continue;
        // Each delivery keeps the message, the subscription and the slot alive.
        // The message goes back before the delivery counts as done, so that a
        // sender that returns sees every reference of the delivery given back.
        auto delivery = [target, held = counted_message(share(m)), slot]() mutable {
            target->deliver(held);
            held.reset();
            if (slot) slot->delivery_done();
        };
        try {
            if (pool().run(std::move(delivery))) ++queued;
        } catch (const std::bad_alloc&) {
        }
    }
    return queued;
}

void channel::deliver_peer_post(message* m, const std::string& from) noexcept
{
    const char* const method = m->has_key(qz::drive_action_channel::key::method, quoril::value_type::string)
                                   ? m->get_string(qz::drive_action_channel::key::method)
                                   : nullptr;
    const auto names_a_request = [&] {
        for (const char* request : qz::drive_action_channel::requests)
            if (std::string_view(method) == request) return true;
        return false;
    };
    if (method && names_a_request()) {
        log_call("post dropped", name_ + " from " + from + ": it names the request " + method);
        return;
    }
    if (calls_wanted()) log_call("post", name_ + " from " + from);
    deliver_local(m, nullptr);
}

uint32_t channel::post(quoril::imessage* posted) noexcept
{
    if (!posted) return ERROR_INVALID_PARAMETER;
    log_call("post", name_);
    if (const uint32_t status = scripted().post_status.load()) return status;
#ifdef QZ_PEER_FAULT_INLINE_DELIVERY
    // A faulty build for the peer checks: a post delivered inside post, on the poster's thread.
    std::shared_ptr<const subscription_list> targets;
    {
        const std::lock_guard guard(lock_);
        targets = subscriptions_;
    }
    for (const auto& target : *targets) {
        counted_message held(share(static_cast<message*>(posted)));
        target->deliver(held);
    }
    return 0;
#endif
    deliver_all(static_cast<message*>(posted), nullptr);
    return 0;
}

uint32_t channel::send(quoril::imessage* request, quoril::imessage** reply, uint32_t timeout_ms) noexcept
{
    if (!request || !reply) return ERROR_INVALID_PARAMETER;
    *reply = nullptr;
    log_call("send", name_);
    if (const uint32_t status = scripted().send_status.load()) return status;
    if (scripted().send_without_reply.load()) return 0;

    message* const m = static_cast<message*>(request);
    std::shared_ptr<reply_slot> slot;
    try {
        slot = std::make_shared<reply_slot>();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const reply_slot::clock::time_point deadline = reply_slot::clock::now() + std::chrono::milliseconds(timeout_ms);
    slot->wait_until(deadline);
    // Deliveries may end before they are counted: the count only settles the wait.
    m->attach_reply_slot(slot);
    slot->expect(deliver_all(m, slot));
    message_ptr answer;
    // The deliveries took part of the request's time: the wait has what is left of it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - reply_slot::clock::now());
    const reply_slot::outcome outcome = slot->wait(std::max(left, std::chrono::milliseconds(0)), answer);
    m->detach_reply_slot(slot);
    if (outcome != reply_slot::outcome::answered) return slot->refusal() ? slot->refusal() : ERROR_TIMEOUT;
    *reply = answer.release();
    return 0;
}

quoril::isubscription* channel::subscribe() noexcept
{
    log_call("subscribe", name_);
    if (take(scripted().failing_subscriptions)) return nullptr;
    try {
        auto created = std::make_shared<subscription>(this);
        {
            const std::lock_guard guard(lock_);
            auto grown = std::make_shared<subscription_list>(*subscriptions_);
            grown->push_back(created);
            subscriptions_ = std::move(grown);
        }
        // A subscriber in a peer's process asks the owner for the channel's posts.
        if (const std::shared_ptr<route> way = outward()) way->watch(*this);
        return created.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint32_t channel::filter(const quoril::isubscription* wanted, const char* key, const char* value) noexcept
{
    std::shared_ptr<subscription> found;
    {
        const std::lock_guard guard(lock_);
        for (const auto& s : *subscriptions_)
            if (s.get() == wanted) found = s;
    }
    return found ? found->set_filter(key, value) : uint32_t{ERROR_NOT_FOUND};
}

void channel::unsubscribe(quoril::isubscription* ended) noexcept
{
    log_call("unsubscribe", name_);
    std::shared_ptr<subscription> found;
    {
        const std::lock_guard guard(lock_);
        const auto it = std::find_if(subscriptions_->begin(), subscriptions_->end(),
                                     [ended](const auto& s) { return s.get() == ended; });
        if (it == subscriptions_->end()) return;
        found = *it;
        try {
            auto shrunk = std::make_shared<subscription_list>();
            shrunk->reserve(subscriptions_->size() - 1);
            for (const auto& s : *subscriptions_)
                if (s != found) shrunk->push_back(s);
            subscriptions_ = std::move(shrunk);
        } catch (const std::bad_alloc&) {
            // Left on the list, closed below: it takes no delivery.
        }
        try {
            ended_.push_back(found);
        } catch (const std::bad_alloc&) {
            // then it is freed with the last delivery that holds it
        }
    }
    found->close();
}

}  // namespace quoril_testbed
