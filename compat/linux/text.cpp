// UTF-8 <-> wide text as Windows converts it with CP_UTF8, and the msvcrt
// wide printf convention.
#include <locale.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "layer_internal.h"

using qz_win32::fail;

namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr char32_t invalid = ~char32_t{0};

// One character after its lead byte (at *text, already consumed); invalid for a
// malformed sequence. A malformed sequence consumes its lead byte and those
// continuation bytes that could still belong to a valid character, so that
// the next character starts where a valid one could.
char32_t decode_after_lead(unsigned char lead, const unsigned char*& text, const unsigned char* end) noexcept
{
    unsigned length = 0;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 1, value = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 2, value = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 3, value = lead & 0x07;
    else return invalid;  // a continuation byte, or a lead byte no character has
    if (static_cast<size_t>(end - text) < length) {
        text = end;  // cut off by the end of the input
        return invalid;
    }
    const unsigned char* const last = text + length;
    auto next = [&](unsigned index, char32_t& result) noexcept {
        const unsigned char c = last[-static_cast<int>(index)] ^ 0x80;
        if (c >= 0x40) return false;
        result = (result << 6) | c;
        return true;
    };
    switch (length) {
    case 3:
        if (!next(3, value)) return invalid;
        ++text;
        if (value < 0x10) return invalid;  // overlong
        [[fallthrough]];
    case 2:
        if (!next(2, value)) return invalid;
        if (value >= (0x110000 >> 6)) return invalid;  // beyond the last code point
        ++text;
        if (value < 0x20) return invalid;                                      // overlong
        if (value >= (0xD800 >> 6) && value <= (0xDFFF >> 6)) return invalid;  // a surrogate
        [[fallthrough]];
    case 1:
        if (!next(1, value)) return invalid;
        ++text;
        if (value < 0x80) return invalid;  // overlong
        return value;
    }
    return invalid;
}

bool valid_code_point(wchar_t c) noexcept
{
    const auto value = static_cast<uint32_t>(c);
    return value < 0x110000 && (value < 0xD800 || value > 0xDFFF);
}

size_t encode(uint32_t value, char* out) noexcept
{
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (value >> 12));
        out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (value & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (value >> 18));
    out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (value & 0x3F));
    return 4;
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR out, int out_size)
{
    if (!text || length == 0 || length < -1 || out_size < 0 || (out_size > 0 && !out) ||
        (out && static_cast<const void*>(out) == static_cast<const void*>(text)))
        return fail(ERROR_INVALID_PARAMETER, 0);
    if (code_page != CP_UTF8) return fail(ERROR_INVALID_PARAMETER, 0);
    if ((flags & ~DWORD{MB_ERR_INVALID_CHARS}) != 0) return fail(ERROR_INVALID_FLAGS, 0);
    const size_t size = length == -1 ? ::strlen(text) + 1 : static_cast<size_t>(length);
    const auto* cursor = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = cursor + size;
    size_t written = 0;
    bool malformed = false;
    while (cursor < end) {
        const unsigned char lead = *cursor++;
        char32_t value = lead;
        if (lead >= 0x80) {
            value = decode_after_lead(lead, cursor, end);
            if (value == invalid) {
                malformed = true;
                value = replacement;
            }
        }
        if (out_size > 0) {
            if (written >= static_cast<size_t>(out_size)) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
            out[written] = static_cast<wchar_t>(value);
        }
        ++written;
    }
    if (malformed && (flags & MB_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    return static_cast<int>(written);
}

int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out, int out_size,
                               LPCSTR default_char, LPBOOL used_default)
{
    if (!text || length == 0 || length < -1 || out_size < 0 || (out_size > 0 && !out) ||
        (out && static_cast<const void*>(out) == static_cast<const void*>(text)))
        return fail(ERROR_INVALID_PARAMETER, 0);
    if (code_page != CP_UTF8 || default_char || used_default) return fail(ERROR_INVALID_PARAMETER, 0);
    if (flags != 0) return fail(ERROR_INVALID_FLAGS, 0);
    const size_t size = length == -1 ? ::wcslen(text) + 1 : static_cast<size_t>(length);
    size_t written = 0;
    for (size_t i = 0; i < size; ++i) {
        char bytes[4];
        const size_t count = encode(valid_code_point(text[i]) ? static_cast<uint32_t>(text[i]) : 0xFFFD, bytes);
        if (out_size > 0) {
            if (written + count > static_cast<size_t>(out_size)) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
            ::memcpy(out + written, bytes, count);
        }
        written += count;
    }
    return static_cast<int>(written);
}

}  // extern "C"

namespace {

// The format in glibc's convention: where msvcrt reads a wide string or
// character, glibc needs the l modifier; where msvcrt reads a narrow one
// (h, or the capital conversion), glibc reads it unmodified. Into result,
// whose storage the caller keeps from call to call.
void host_format(const wchar_t* format, std::wstring& result)
{
    result.clear();
    for (const wchar_t* c = format; *c;) {
        if (*c != L'%') {
            result += *c++;
            continue;
        }
        result += *c++;
        if (*c == L'%') {
            result += *c++;
            continue;
        }
        while (*c && wcschr(L"-+ #0", *c)) result += *c++;
        while (*c && (iswdigit(*c) || *c == L'*' || *c == L'.')) result += *c++;
        std::wstring modifier;
        if (*c == L'I' && c[1] == L'6' && c[2] == L'4') modifier = L"ll", c += 3;
        else if (*c == L'I' && c[1] == L'3' && c[2] == L'2') c += 3;
        else if (*c == L'I') modifier = L"z", ++c;
        else
            while (*c && wcschr(L"hlLqjzt", *c)) modifier += *c++;
        const wchar_t conversion = *c ? *c++ : L'\0';
        switch (conversion) {
        case L's':
        case L'c':
            result += (modifier == L"h" || modifier == L"hh") ? L"" : L"l";
            result += conversion;
            break;
        case L'S':
        case L'C':
            result += (modifier == L"l" || modifier == L"w") ? L"l" : L"";
            result += static_cast<wchar_t>(conversion == L'S' ? L's' : L'c');
            break;
        case L'\0': result += modifier; break;
        default: result += modifier == L"w" ? L"l" : modifier; result += conversion;
        }
    }
}

// Narrow arguments are UTF-8, whatever the process's locale. The locale is
// made once: making and freeing one per call would open and close the
// converter each time.
class utf8_conversions {
public:
    utf8_conversions() noexcept
    {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (utf8) previous_ = ::uselocale(utf8);
    }
    ~utf8_conversions()
    {
        if (previous_) ::uselocale(previous_);
    }
    utf8_conversions(const utf8_conversions&) = delete;
    utf8_conversions& operator=(const utf8_conversions&) = delete;

private:
    locale_t previous_ = nullptr;
};

}  // namespace

extern "C" {

int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list arguments)
{
    if (!format || (!buffer && count > 0)) return -1;
    try {
        // A log record formats on every call: the converted format keeps its
        // storage per thread, and a text that fits goes straight to the buffer.
        thread_local std::wstring converted;
        host_format(format, converted);
        const utf8_conversions conversions;
        if (count > 1) {
            va_list attempt;
            va_copy(attempt, arguments);
            const int length = ::vswprintf(buffer, count, converted.c_str(), attempt);
            va_end(attempt);
            if (length >= 0) return length;  // shorter than count, terminated
        }
        // A text of count characters or more (or an argument glibc cannot
        // convert): as msvcrt, count characters, unterminated, and -1 when the
        // text was longer still.
        constexpr size_t largest = size_t{1} << 20;
        std::vector<wchar_t> text(count + 2 > 256 ? count + 2 : 256);
        for (;;) {
            va_list attempt;
            va_copy(attempt, arguments);
            const int length = ::vswprintf(text.data(), text.size(), converted.c_str(), attempt);
            va_end(attempt);
            if (length >= 0) {
                const auto size = static_cast<size_t>(length);
                if (size > count) {
                    wmemcpy(buffer, text.data(), count);
                    return -1;
                }
                wmemcpy(buffer, text.data(), size);
                if (size < count) buffer[size] = L'\0';
                return length;
            }
            if (text.size() >= largest) return -1;  // an argument that cannot be converted
            text.resize(text.size() * 2);
        }
    } catch (...) {
        return -1;
    }
}

int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = _vsnwprintf(buffer, count, format, arguments);
    va_end(arguments);
    return length;
}

}  // extern "C"
