/*
 * Turns Windows error numbers into text by asking the system, with a numbered fallback where it
 * has none.
 */
#include "diagnostics/win_error_category.h"

#include "framework/win32.h"

namespace winapi::details {

namespace {
// Constant-initialised: exists before any code of the module runs.
constinit const win_error_category instance{};
}  // namespace

const win_error_category& win_error() noexcept { return instance; }

const char* win_error_category::name() const noexcept { return "win_error"; }

std::string win_error_category::message(int code) const
{
    constexpr DWORD buffer_size = 32767;
    std::string text(buffer_size, '\0');
    // No arguments are passed, so placeholders such as %1 must stay in the text unexpanded.
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          static_cast<DWORD>(code), 0, text.data(), buffer_size, nullptr);
    // Printed unsigned: a code stored as -2147467259 reads 2147500037.
    if (length == 0) return "unknown error " + std::to_string(static_cast<uint32_t>(code));
    text.resize(length);  // the system's line break stays
    text.shrink_to_fit();
    return text;
}

// Stays in this category, so a code never compares equal to a std::errc value.
std::error_condition win_error_category::default_error_condition(int code) const noexcept { return {code, *this}; }

}  // namespace winapi::details
