/*
 * Turns frames into bytes and back. encode measures the whole frame against the limits, then
 * writes it in one pass; frame_reader::feed gathers stream bytes until a frame is complete and
 * hands its body to decode, which checks each field before storing it. The measuring helpers and
 * the writing helpers must agree byte for byte, so a change to the layout has to be made in both,
 * and in decode. Errors leave encode as exceptions, but decode and feed as false with a reason.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quoril_testbed::wire {

namespace {

// Copies the value in the host's own byte order, which matches the wire on a little-endian host.
// Callers name T outright, because it alone decides how many bytes are written.
template <class T>
void put(std::string& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// A name's bytes on the wire, its length included.
size_t name_bytes(std::string_view name)
{
    // encode measures each name through here before it writes any, so the cast to 16 bits in
    // put_name cannot cut a length short.
    if (name.size() > most_name_bytes) throw std::length_error("name too long");
    return sizeof(uint16_t) + name.size();
}

void put_name(std::string& out, std::string_view name)
{
    put<uint16_t>(out, static_cast<uint16_t>(name.size()));
    out += name;
}

// A cursor over a body it does not own. Each read checks what is left before it moves, so a failed
// read changes nothing. take hands out a pointer into the body, good only as long as the body's
// bytes are.
class reader {
public:
    reader(const char* data, size_t size) noexcept : data_(data), left_(size) {}

    template <class T>
    bool get(T& value) noexcept
    {
        if (left_ < sizeof(T)) return false;
        std::memcpy(&value, data_, sizeof(T));
        data_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    bool take(size_t size, const char*& at) noexcept
    {
        if (left_ < size) return false;
        at = data_;
        data_ += size;
        left_ -= size;
        return true;
    }
    size_t left() const noexcept { return left_; }

private:
    const char* data_;
    size_t left_;
};

// Wide text as UTF-16 units, each handed to unit: as it is where wchar_t has
// 16 bits, from code points where it has 32.
template <class Unit>
void utf16_units(const std::wstring& wide, Unit&& unit)
{
    for (const wchar_t c : wide) {
        const auto point = static_cast<uint32_t>(c);
        if (sizeof(wchar_t) == 2 || point <= 0xFFFF) {
            unit(static_cast<uint16_t>(point));
        } else if (point <= 0x10FFFF) {
            // A code point above 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // whose upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDC00 + 0x200 =
            // 0xDE00.
            unit(static_cast<uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
            unit(static_cast<uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            // Beyond Unicode's range there is no UTF-16 form, so one replacement character stands
            // in and the text still goes out.
            unit(uint16_t{0xFFFD});
        }
    }
}

// Counts by running the same conversion that writes the text, so the length sent always matches
// the units that follow it. One wide character may count as two.
size_t utf16_length(const std::wstring& wide)
{
    if constexpr (sizeof(wchar_t) == 2) return wide.size();
    size_t units = 0;
    utf16_units(wide, [&units](uint16_t) { ++units; });
    return units;
}

// A value's bytes on the wire after its type tag.
size_t value_bytes(const value& v)
{
    if (std::holds_alternative<int64_t>(v)) return sizeof(int64_t);
    if (const auto* text = std::get_if<std::string>(&v)) return sizeof(uint32_t) + text->size();
    return sizeof(uint32_t) + 2 * utf16_length(std::get<std::wstring>(v));
}

std::wstring wide_of(const char* at, size_t units)
{
    std::wstring wide;
    wide.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit = 0;
        // Copied rather than read through a uint16_t pointer, since a text may start at an odd
        // address within the body.
        std::memcpy(&unit, at + 2 * i, 2);
        if constexpr (sizeof(wchar_t) == 2) {
            wide += static_cast<wchar_t>(unit);
        } else {
            uint16_t next = 0;
            // Joins a high surrogate with the low one after it: 0xD83D and 0xDE00 give 0x10000 +
            // 0xF400 + 0x200 = 0x1F600. The test on i + 1 comes first and keeps the second read
            // inside the text. A surrogate without its partner is kept as it is.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units &&
                (std::memcpy(&next, at + 2 * (i + 1), 2), next >= 0xDC00 && next < 0xE000)) {
                wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                wide += static_cast<wchar_t>(unit);
            }
        }
    }
    return wide;
}

// Keys and texts end at their first NUL on the other side: one inside is refused.
bool has_nul(const char* text, size_t size) noexcept { return std::memchr(text, 0, size) != nullptr; }

// name is assigned only once all the checks have passed. The comma in each return sets the reason
// and yields false.
bool get_name(reader& in, std::string& name, const char* what, std::string& why)
{
    uint16_t size = 0;
    const char* at = nullptr;
    if (!in.get(size) || !in.take(size, at)) return why = std::string("truncated ") + what, false;
    if (size == 0 || size > most_name_bytes) return why = std::string("bad length of ") + what, false;
    if (has_nul(at, size)) return why = std::string("NUL inside ") + what, false;
    name.assign(at, size);
    return true;
}

}  // namespace

std::string encode(const frame& f) { return encode(f.kind, f.id, f.channel, f.data); }

std::string encode(frame_kind kind, uint64_t id, std::string_view channel, const message_data& data)
{
    if (data.size() > most_keys) throw std::length_error("too many keys");
    // Measured first, so that the frame is made in one allocation.
    size_t body = sizeof(uint8_t) + sizeof(uint64_t) + name_bytes(channel) + sizeof(uint32_t);
    // For channel "ab" and one integer under key "n", the header takes 1 + 8 + 4 + 4 = 17 bytes
    // and the key 3 + 1 + 8 = 12, so the body is 29 bytes and the frame 33.
    for (const auto& [key, v] : data) body += name_bytes(key) + sizeof(uint8_t) + value_bytes(v);
    if (body > most_body_bytes) throw std::length_error("frame too long");
    std::string out;
    out.reserve(sizeof(uint32_t) + body);
    out.resize(sizeof(uint32_t));  // the length, written once the body is
    put<uint8_t>(out, static_cast<uint8_t>(kind));
    put<uint64_t>(out, id);
    put_name(out, channel);
    put<uint32_t>(out, static_cast<uint32_t>(data.size()));
    for (const auto& [key, v] : data) {
        put_name(out, key);
        if (const auto* integer = std::get_if<int64_t>(&v)) {
            put<uint8_t>(out, 1);
            put<int64_t>(out, *integer);
        } else if (const auto* text = std::get_if<std::string>(&v)) {
            put<uint8_t>(out, 2);
            put<uint32_t>(out, static_cast<uint32_t>(text->size()));
            out += *text;
        } else {
            const std::wstring& wide = std::get<std::wstring>(v);
            put<uint8_t>(out, 3);
            put<uint32_t>(out, static_cast<uint32_t>(utf16_length(wide)));
            utf16_units(wide, [&out](uint16_t unit) { put<uint16_t>(out, unit); });
        }
    }
    // The length counts the body alone, without its own four bytes, which is what feed expects.
    const auto written = static_cast<uint32_t>(out.size() - sizeof(uint32_t));
    std::memcpy(out.data(), &written, sizeof(written));
    return out;
}

void set_id(std::string& bytes, uint64_t id) noexcept
{
    // After the length and the kind.
    constexpr size_t at = sizeof(uint32_t) + sizeof(uint8_t);
    // The id sits at offset 5. A string too short to hold one is left unchanged.
    if (bytes.size() >= at + sizeof(id)) std::memcpy(bytes.data() + at, &id, sizeof(id));
}

// Fills f as it goes, so after false f may hold part of a frame and must not be used. The body has
// to be used up exactly.
bool decode(const char* body, size_t size, frame& f, std::string& why) noexcept
{
    try {
        reader in(body, size);
        uint8_t kind = 0;
        if (!in.get(kind) || !in.get(f.id)) return why = "truncated header", false;
        if (kind < 1 || kind > 7) return why = "bad frame kind " + std::to_string(kind), false;
        f.kind = static_cast<frame_kind>(kind);
        if (!get_name(in, f.channel, "channel", why)) return false;
        uint32_t count = 0;
        if (!in.get(count)) return why = "truncated key count", false;
        if (count > most_keys) return why = "too many keys", false;
        f.data.clear();
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            if (!get_name(in, key, "key", why)) return false;
            uint8_t tag = 0;
            if (!in.get(tag)) return why = "truncated value", false;
            value v;
            if (tag == 1) {
                int64_t integer = 0;
                if (!in.get(integer)) return why = "truncated integer", false;
                v = integer;
            } else if (tag == 2 || tag == 3) {
                uint32_t length = 0;
                const size_t unit = tag == 2 ? 1 : 2;
                const char* at = nullptr;
                // Dividing what is left, rather than multiplying the length, keeps a huge claimed
                // length from overflowing: with 5 bytes left, a wide text may have at most 2
                // units.
                if (!in.get(length) || length > in.left() / unit || !in.take(length * unit, at))
                    return why = "truncated text", false;
                if (tag == 2) {
                    if (has_nul(at, length)) return why = "NUL inside text", false;
                    v = std::string(at, length);
                } else {
                    std::wstring wide = wide_of(at, length);
                    if (wide.find(L'\0') != std::wstring::npos) return why = "NUL inside text", false;
                    v = std::move(wide);
                }
            } else {
                return why = "bad type tag " + std::to_string(tag), false;
            }
            // emplace does not replace an entry that exists, so a repeated key is reported instead
            // of one value silently winning.
            if (!f.data.emplace(std::move(key), std::move(v)).second) return why = "key twice", false;
        }
        if (in.left() != 0) return why = "bytes after the last key", false;
        return true;
    } catch (...) {
        why = "out of memory";
        return false;
    }
}

// Goes round once per frame, so one call may complete several frames or none. Bytes of an
// unfinished frame stay in pending_ for the next call; frames completed before a malformed one
// remain in ready_.
bool frame_reader::feed(const char* data, size_t size, std::string& why) noexcept
{
    constexpr size_t length_bytes = sizeof(uint32_t);
    try {
        while (size > 0) {
            // The length first, then as much of the body as has come.
            uint32_t body = 0;
            if (pending_.size() < length_bytes) {
                const size_t taken = std::min(size, length_bytes - pending_.size());
                pending_.append(data, taken);
                data += taken;
                size -= taken;
                if (pending_.size() < length_bytes) return true;
                std::memcpy(&body, pending_.data(), length_bytes);
                // Refused as soon as the four length bytes are in, before any of the body is
                // stored.
                if (body == 0 || body > most_body_bytes) return why = "bad length " + std::to_string(body), false;
            } else {
                // An earlier call already checked this length; it is read again because only
                // pending_ lasts between calls.
                std::memcpy(&body, pending_.data(), length_bytes);
            }
            // Takes no more than this frame still lacks, leaving the rest for the next round: with
            // a body of 29 and 14 bytes pending, that is 4 + 29 - 14 = 19.
            const size_t taken = std::min(size, length_bytes + body - pending_.size());
            pending_.append(data, taken);
            data += taken;
            size -= taken;
            if (pending_.size() < length_bytes + body) return true;
            frame f;
            if (!decode(pending_.data() + length_bytes, body, f, why)) return false;
            ready_.push_back(std::move(f));
            // A large frame's room is given back; an idle peer keeps little.
            if (pending_.capacity() > size_t{64} * 1024) std::string().swap(pending_);
            else pending_.clear();
        }
        return true;
    } catch (...) {
        why = "out of memory";
        return false;
    }
}

}  // namespace quoril_testbed::wire
