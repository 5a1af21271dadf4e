#pragma once
// The folder a loaded module's file lies in.
#include <string>
#include <system_error>

#include "framework/win32.h"

namespace qz::bus {

// The directory ending in a backslash; a null module means the process's
// executable. On failure an empty text and the code in ec (win_error).
std::wstring module_directory(HMODULE module, std::error_code& ec) noexcept;

// directory and file joined by one backslash.
std::wstring join_path(const std::wstring& directory, const wchar_t* file);

}  // namespace qz::bus
