#pragma once
// UTF-8 <-> UTF-16 as the platform converts them, failures reported through ec.
#include <string>
#include <system_error>

namespace winapi {

std::wstring utf8_to_utf16(const char* text, std::error_code& ec) noexcept;
std::string utf16_to_utf8(const wchar_t* text, std::error_code& ec) noexcept;

}  // namespace winapi
