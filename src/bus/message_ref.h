#pragma once
// Bus messages held by reference, and the bus calls that lend one.
#include <cstdint>
#include <utility>

#include "framework/unique_resource.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace qz::bus {

// One reference to a bus message, given back exactly once: takes over a
// reference the caller already owns (create_message, a reply of send).
using message_ref = framework::unique_reference<quoril::imessage>;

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
