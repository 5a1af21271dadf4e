#pragma once
// The messages of the drive-action channel, shared by the client and the proxy:
// the typed reads and writes both sides make.
#include <cstdint>
#include <optional>

#include "bus/message_ref.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/drive_action_channel.h"

namespace qz::immunizer::drive_actions {

// The names come from the channel's public vocabulary.
inline constexpr const char* channel_name = drive_action_channel::name;
using drive_action_channel::module_name;
using drive_action_channel::protocol_version;
namespace key = drive_action_channel::key;
namespace request = drive_action_channel::request;
namespace post = drive_action_channel::post;
inline constexpr uint32_t reply_timeout_ms = 5000;

// Typed reads: a value counts only when has_key reports it under that type.
inline std::optional<int64_t> find_integer(quoril::imessage* message, const char* name) noexcept
{
    if (!message || !message->has_key(name, quoril::value_type::integer)) return std::nullopt;
    return message->get_integer(name);
}

// Null when absent; the text lives as long as the message.
inline const char* find_string(quoril::imessage* message, const char* name) noexcept
{
    if (!message || !message->has_key(name, quoril::value_type::string)) return nullptr;
    return message->get_string(name);
}

inline const wchar_t* find_wstring(quoril::imessage* message, const char* name) noexcept
{
    if (!message || !message->has_key(name, quoril::value_type::wstring)) return nullptr;
    return message->get_wstring(name);
}

// A request is understood only with "version" exactly 1 as an integer.
inline bool has_expected_version(quoril::imessage* message) noexcept
{
    const std::optional<int64_t> version = find_integer(message, key::version);
    return version && *version == protocol_version;
}

// "error" carries a 32-bit result widened with its sign; readers use the low 32 bits.
constexpr int64_t error_value(uint32_t result) noexcept { return static_cast<int64_t>(static_cast<int32_t>(result)); }
constexpr uint32_t result_of(int64_t error) noexcept
{
    return static_cast<uint32_t>(static_cast<uint64_t>(error) & 0xFFFFFFFFu);
}

// Result flags: 1 only for a property reported and true.
constexpr int64_t flag_value(const std::optional<bool>& reported) noexcept { return reported.value_or(false) ? 1 : 0; }

// The envelope of a request or post, right after create_message.
inline void set_envelope(quoril::imessage* message, const char* method) noexcept
{
    message->set_string(key::module, module_name);
    message->set_string(key::method, method);
    message->set_integer(key::version, protocol_version);
}

// A message without envelope (a reply); empty when none can be created.
inline bus::message_ref create_bare_message(quoril::ibus* bus) noexcept
{
    if (!bus) return {};
    quoril::ibus_endpoint* const endpoint = bus->get_endpoint();
    if (!endpoint) return {};
    return bus::message_ref(endpoint->create_message(0));
}

// A request or post with its envelope; empty when none can be created.
inline bus::message_ref create_enveloped_message(quoril::ibus* bus, const char* method) noexcept
{
    bus::message_ref message = create_bare_message(bus);
    if (message) set_envelope(message.get(), method);
    return message;
}

}  // namespace qz::immunizer::drive_actions
