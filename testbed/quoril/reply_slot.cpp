/*
 * Settles one request under a lock: an answer, or the end of the last delivery, finishes it, and
 * the result goes to a blocked wait or to a callback. expect, fulfil and delivery_done each change
 * the state, ask settle_unsafe whether that settled the slot, and run the callback it returns only
 * after the lock is released.
 */
#include "reply_slot.h"

#include "framework/win32.h"

namespace quoril_testbed {

reply_slot::settled_fn reply_slot::settle_unsafe(message_ptr& answer) noexcept
{
    // Deliveries may end before expect has counted them: two done early leave pending_ at -2, and
    // expected_ holds the callback back until expect(2) brings it to 0.
    if (!settled_ || closed_ || !expected_ || (!answer_ && pending_ > 0)) return nullptr;
    closed_ = true;
    answer = std::move(answer_);
    return std::move(settled_);
}

void reply_slot::on_settled(settled_fn settled) noexcept
{
    const std::lock_guard guard(lock_);
    settled_ = std::move(settled);
}

uint32_t reply_slot::fulfil(message_ptr answer) noexcept
{
    settled_fn settled;
    message_ptr given;
    {
        const std::lock_guard guard(lock_);
        if (closed_ || answer_) return ERROR_INVALID_STATE;  // late, or a second answer
        answer_ = std::move(answer);
        settled = settle_unsafe(given);
    }
    changed_.notify_all();
    if (settled) settled(std::move(given));
    return 0;
}

void reply_slot::expect(int32_t deliveries) noexcept
{
    settled_fn settled;
    message_ptr given;
    {
        const std::lock_guard guard(lock_);
        pending_ += deliveries;
        expected_ = true;
        settled = settle_unsafe(given);
    }
    changed_.notify_all();
    if (settled) settled(std::move(given));
}

void reply_slot::delivery_done() noexcept
{
    settled_fn settled;
    message_ptr given;
    {
        const std::lock_guard guard(lock_);
        --pending_;
        settled = settle_unsafe(given);
    }
    changed_.notify_all();
    if (settled) settled(std::move(given));
}

reply_slot::outcome reply_slot::wait(std::chrono::milliseconds timeout, message_ptr& answer) noexcept
{
    std::unique_lock guard(lock_);
    const bool ended = changed_.wait_for(guard, timeout, [this] { return answer_ || pending_ <= 0; });
    // From here a later fulfil gets ERROR_INVALID_STATE; an answer that came just as the time ran
    // out is still handed over below.
    closed_ = true;
    if (answer_) {
        answer = std::move(answer_);
        return outcome::answered;
    }
    return ended ? outcome::unanswered : outcome::timed_out;
}

}  // namespace quoril_testbed
