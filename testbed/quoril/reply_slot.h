#pragma once
// Where the answer to one send arrives: the requester waits here until a
// reply comes, every delivery of the request ended without one, or time runs out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "message.h"
#include "slim_sync.h"

namespace quoril_testbed {

class reply_slot {
public:
    // deliveries of the request that may still answer.
    void expect(int32_t deliveries) noexcept;

    // The first answer wins; 0 when taken.
    uint32_t fulfil(message_ptr answer) noexcept;
    // One delivery of the request has ended (answered or not).
    void delivery_done() noexcept;

    // The transport would not carry the request (ERROR_PIPE_BUSY: the owner
    // has no room now; ERROR_ACCESS_DENIED: its pipe is not the owner's). Set
    // before the delivery that carried it is done, or before expect.
    void refuse(uint32_t code) noexcept { refusal_.store(code); }
    uint32_t refusal() const noexcept { return refusal_.load(); }

    enum class outcome { answered, unanswered, timed_out };
    outcome wait(std::chrono::milliseconds timeout, message_ptr& answer) noexcept;

    // Instead of a waiting requester: settled runs once, on the thread that
    // settles the slot, with the answer or null when every delivery ended
    // without one. Set before expect.
    using settled_fn = std::function<void(message_ptr answer)>;
    void on_settled(settled_fn settled) noexcept;

    // Until when the requester waits; a transport's own waits for the request
    // (connecting, writing) end by then. Set before the slot is shared.
    using clock = std::chrono::steady_clock;
    void wait_until(clock::time_point deadline) noexcept { deadline_ = deadline; }
    clock::time_point deadline() const noexcept { return deadline_; }

private:
    // With the lock held: the callback to run, when the slot has just settled.
    settled_fn settle_unsafe(message_ptr& answer) noexcept;

    testbed::slim_lock lock_;
    testbed::slim_condition changed_;
    int32_t pending_ = 0;
    bool closed_ = false;
    bool expected_ = false;
    message_ptr answer_;
    settled_fn settled_;
    clock::time_point deadline_ = clock::time_point::max();
    std::atomic<uint32_t> refusal_{0};
};

}  // namespace quoril_testbed
