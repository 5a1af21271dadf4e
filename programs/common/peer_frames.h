#pragma once
// Frames of the agent's pipe built by hand, byte by byte, as a peer that does
// not use the bus would send them: for the programs and tests that play such
// peers (and send what the bus never would).
#include <cstdint>
#include <cstring>
#include <string>

#include "host_common.h"

namespace qz_host {

// A frame as the transport lays it out (length, then body).
inline std::string frame_bytes(const std::string& body)
{
    std::string bytes(4, '\0');
    const uint32_t size = static_cast<uint32_t>(body.size());
    std::memcpy(bytes.data(), &size, 4);
    return bytes + body;
}
template <class T>
std::string raw(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}
inline std::string name(const std::string& text) { return raw<uint16_t>(static_cast<uint16_t>(text.size())) + text; }
inline std::string header(uint8_t kind, const std::string& channel = channel_name, uint64_t id = 7)
{
    return raw<uint8_t>(kind) + raw<uint64_t>(id) + name(channel);
}

// A request (kind 1) or a post (kind 2) of method about path.
inline std::string request_frame(uint8_t kind, const std::string& method, const std::wstring& path = L"C:\\",
                                 uint64_t id = 7)
{
    std::string units;
    for (const wchar_t c : path) units += raw<uint16_t>(static_cast<uint16_t>(c));
    return frame_bytes(header(kind, channel_name, id) + raw<uint32_t>(3) + name("method") + raw<uint8_t>(2) +
                       raw<uint32_t>(static_cast<uint32_t>(method.size())) + method + name("path") + raw<uint8_t>(3) +
                       raw<uint32_t>(static_cast<uint32_t>(path.size())) + units + name("version") + raw<uint8_t>(1) +
                       raw<int64_t>(1));
}

}  // namespace qz_host
