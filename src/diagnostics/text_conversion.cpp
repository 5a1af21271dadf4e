/*
 * Converts NUL-terminated text between UTF-8 and UTF-16. Both directions share one routine that
 * calls the platform twice, first for the size and then for the text, and turns failures into an
 * error code with an empty result.
 */
#include "diagnostics/text_conversion.h"

#include "diagnostics/win_error_category.h"
#include "framework/win32.h"
#include "qzusbizcomm/result_codes.h"

namespace winapi {
namespace {

// Measure, then convert into a buffer of the measured size; the platform counts
// the terminating NUL, which is dropped. Malformed input is converted as the
// platform does by default.
template <class Result, class Convert>
Result convert(Convert convert_into, std::error_code& ec) noexcept
{
    const int needed = convert_into(nullptr, 0);
    if (needed == 0) {
        const DWORD error = ::GetLastError();
        if (error != 0) ec = details::make_win_error(error);
        else ec.clear();
        // A null text ends here, refused by the platform as an invalid parameter.
        return {};
    }
    ec.clear();
    try {
        Result result(static_cast<size_t>(needed), typename Result::value_type{});
        const int written = convert_into(result.data(), needed);
        if (written == 0) {
            if (const DWORD error = ::GetLastError(); error != 0) {
                ec = details::make_win_error(error);
                return {};
            }
        }
        // For "abc" the platform measures and writes 4 characters, and 3 remain; an empty text
        // goes from 1 to 0.
        result.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
        result.shrink_to_fit();
        ec.clear();
        return result;
    } catch (...) {
        ec = details::make_win_error(qz::result::out_of_memory);
        return {};
    }
}

}  // namespace

std::wstring utf8_to_utf16(const char* text, std::error_code& ec) noexcept
{
    // The length of -1 makes the platform read up to the NUL and count it, which convert relies on
    // when it drops one character.
    return convert<std::wstring>(
        [text](wchar_t* out, int size) { return ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out, size); }, ec);
}

std::string utf16_to_utf8(const wchar_t* text, std::error_code& ec) noexcept
{
    return convert<std::string>(
        [text](char* out, int size) {
            // For UTF-8 the last two arguments must be null, or the call fails.
            return ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr);
        },
        ec);
}

}  // namespace winapi
