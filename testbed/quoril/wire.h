#pragma once
// Frames of the pipe transport. A frame is a 32-bit length and a body:
//   kind (u8), id (u64), channel (u16 length + bytes), key count (u32),
//   then per key: key (u16 length + bytes), type tag (u8: 1 integer, 2 string,
//   3 wstring) and the value (i64; or u32 length + bytes / UTF-16 units).
// Little-endian; wide texts travel as UTF-16 units whatever wchar_t is here.
// Everything a peer sends is checked before it is used.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "message.h"

namespace quoril_testbed::wire {

enum class frame_kind : uint8_t {
    send = 1,        // peer -> owner: a request; answered by reply or unanswered with its id
    post = 2,        // either way: a post
    subscribe = 3,   // peer -> owner: send me the channel's posts; acknowledged by reply
    reply = 4,       // owner -> peer
    unanswered = 5,  // owner -> peer: every delivery of the request ended without a reply
    refused = 6,     // owner -> peer: no room for this peer now; the owner hangs up next
    // owner -> peer: the owner reads nothing more from this connection; it read
    // the requests up to id and answers them; the peer hangs up once they are
    // answered and sends the later ones again on a new connection.
    closing = 7,
};

struct frame {
    frame_kind kind = frame_kind::post;
    uint64_t id = 0;
    std::string channel;
    message_data data;
};

inline constexpr uint32_t most_body_bytes = 1u << 20;
inline constexpr uint32_t most_keys = 1024;
inline constexpr uint16_t most_name_bytes = 256;

// The whole frame, length included. Throws std::bad_alloc, or std::length_error
// when the frame would pass the limits above.
std::string encode(const frame& f);
// The same for a frame's parts, where they are held apart from a frame.
std::string encode(frame_kind kind, uint64_t id, std::string_view channel, const message_data& data);

// Gives a frame that encode made another id, in place.
void set_id(std::string& bytes, uint64_t id) noexcept;

// A body as read after its length; false with the reason when it is malformed.
bool decode(const char* body, size_t size, frame& f, std::string& why) noexcept;

// Frames out of a byte stream, as its bytes arrive. What it holds grows with
// the bytes that came, never with the length a peer claims.
class frame_reader {
public:
    // Takes the bytes; the frames they complete wait in ready(). False with the
    // reason when the stream is malformed (the reader is of no further use).
    bool feed(const char* data, size_t size, std::string& why) noexcept;
    std::deque<frame>& ready() noexcept { return ready_; }
    // Some bytes of a frame have come but not all of it.
    bool mid_frame() const noexcept { return !pending_.empty(); }

private:
    std::string pending_;  // the unfinished frame, its length included
    std::deque<frame> ready_;
};

}  // namespace quoril_testbed::wire
