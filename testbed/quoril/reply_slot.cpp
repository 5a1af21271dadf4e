#include "reply_slot.h"

#include "framework/win32.h"

namespace quoril_testbed {

uint32_t reply_slot::fulfil(message_ptr answer) noexcept
{
    {
        const std::lock_guard guard(lock_);
        if (closed_ || answer_) return ERROR_INVALID_STATE;  // late, or a second answer
        answer_ = std::move(answer);
    }
    changed_.notify_all();
    return 0;
}

void reply_slot::expect(int32_t deliveries) noexcept
{
    {
        const std::lock_guard guard(lock_);
        pending_ += deliveries;
    }
    changed_.notify_all();
}

void reply_slot::delivery_done() noexcept
{
    {
        const std::lock_guard guard(lock_);
        --pending_;
    }
    changed_.notify_all();
}

reply_slot::outcome reply_slot::wait(std::chrono::milliseconds timeout, message_ptr& answer) noexcept
{
    std::unique_lock guard(lock_);
    const bool ended = changed_.wait_for(guard, timeout, [this] { return answer_ || pending_ <= 0; });
    closed_ = true;
    if (answer_) {
        answer = std::move(answer_);
        return outcome::answered;
    }
    return ended ? outcome::unanswered : outcome::timed_out;
}

}  // namespace quoril_testbed
