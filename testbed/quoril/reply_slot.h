#pragma once
// Where the answer to one send arrives: the requester waits here until a
// reply comes, every delivery of the request ended without one, or time runs out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "message.h"

namespace quoril_testbed {

class reply_slot {
public:
    // deliveries of the request that may still answer.
    void expect(int32_t deliveries) noexcept;

    // The first answer wins; 0 when taken.
    uint32_t fulfil(message_ptr answer) noexcept;
    // One delivery of the request has ended (answered or not).
    void delivery_done() noexcept;

    enum class outcome { answered, unanswered, timed_out };
    outcome wait(std::chrono::milliseconds timeout, message_ptr& answer) noexcept;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int32_t pending_ = 0;
    bool closed_ = false;
    message_ptr answer_;
};

}  // namespace quoril_testbed
