#pragma once
// What the testbed's libraries and programs share of the platform: UTF-8 and
// UTF-16 conversion (lenient: what does not convert is replaced, as the
// platform does by default) and the string SID of this process's user.
#include <string>
#include <string_view>

#include "framework/unique_resource.h"

namespace testbed {

// Appends in place, so that a writer building a line copies the text once.
inline void append_utf8(std::string& to, std::wstring_view wide)
{
    if (wide.empty()) return;
    const int length = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    const size_t at = to.size();
    to.resize(at + static_cast<size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, to.data() + at, size, nullptr, nullptr);
}

inline std::string utf8(std::wstring_view wide)
{
    std::string text;
    append_utf8(text, wide);
    return text;
}

inline std::string utf8(const wchar_t* wide) { return wide ? utf8(std::wstring_view(wide)) : std::string(); }

inline std::wstring utf16(std::string_view text)
{
    std::wstring wide;
    if (text.empty()) return wide;
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return wide;
    wide.resize(static_cast<size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

#if defined(_WIN32)
// The string SID of the user a process runs as; empty when its token cannot be
// read. (Windows only: the pipe transport and the host programs need it.)
inline std::string process_user_sid(HANDLE process)
{
    qz::framework::unique_handle token;
    if (!process || !::OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    qz::framework::unique_local<char> text;
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, text.put()) || !text)
        return {};
    return text.get();
}

inline std::string user_sid() { return process_user_sid(::GetCurrentProcess()); }
#endif

}  // namespace testbed
