#include "module_service/json_text.h"

#include <cstdint>

namespace zorva {

namespace {

// The length of the well-formed UTF-8 sequence that text begins with, from a
// byte above ASCII; 0 when it is not one (overlong, surrogate, beyond U+10FFFF, cut short).
size_t sequence_length(std::string_view text) noexcept
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace

bool write_json_string(json_text& out, std::string_view text)
{
    static constexpr char hex_digits[] = "0123456789abcdef";
    out << '"';
    size_t plain = 0;  // where the run of characters written as they are begins
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            const size_t length = sequence_length(text.substr(i));
            if (length == 0) return false;
            i += length;
            continue;
        }
        char control[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
        std::string_view escape;
        switch (c) {
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default:
            if (c <= 0x1F) escape = std::string_view(control, sizeof control);
        }
        if (escape.empty()) {
            ++i;
            continue;
        }
        out << text.substr(plain, i - plain) << escape;
        plain = ++i;
    }
    out << text.substr(plain) << '"';
    return true;
}

}  // namespace zorva
