#pragma once
// One reference to a bus message, given back exactly once.
#include <cstdint>
#include <utility>

#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace qz::bus {

class message_ref {
public:
    message_ref() noexcept = default;
    // Takes over a reference the caller already owns (create_message, a reply of send).
    explicit message_ref(quoril::imessage* adopted) noexcept : message_(adopted) {}
    ~message_ref() { reset(); }

    message_ref(message_ref&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    message_ref& operator=(message_ref&& other) noexcept
    {
        if (this != &other) {
            reset();
            message_ = std::exchange(other.message_, nullptr);
        }
        return *this;
    }
    message_ref(const message_ref&) = delete;
    message_ref& operator=(const message_ref&) = delete;

    quoril::imessage* get() const noexcept { return message_; }
    quoril::imessage* operator->() const noexcept { return message_; }
    explicit operator bool() const noexcept { return message_ != nullptr; }

    void reset() noexcept
    {
        if (quoril::imessage* const message = std::exchange(message_, nullptr)) message->release();
    }

private:
    quoril::imessage* message_ = nullptr;
};

// send with the reference the bus holds for the call: add_ref, send, release.
// A reply handed out with a failure status is released unread.
inline uint32_t send_request(quoril::ichannel* channel, quoril::imessage* request, uint32_t timeout_ms,
                             message_ref& reply) noexcept
{
    reply.reset();
    if (!channel || !request) return result::bad_argument;
    request->add_ref();
    quoril::imessage* answer = nullptr;
    const uint32_t status = channel->send(request, &answer, timeout_ms);
    request->release();
    message_ref held(answer);
    if (status == 0) reply = std::move(held);
    return status;
}

// post with the reference the bus holds for the call: add_ref, post, release.
inline uint32_t post_message(quoril::ichannel* channel, quoril::imessage* message) noexcept
{
    if (!channel || !message) return result::bad_argument;
    message->add_ref();
    const uint32_t status = channel->post(message);
    message->release();
    return status;
}

}  // namespace qz::bus
