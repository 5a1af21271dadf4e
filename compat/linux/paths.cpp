/*
 * Converts text between UTF-8 and wide strings, and paths between the drive form and the host's
 * slash form, with Z: standing for the host's root. Both path converters go through the text
 * converters, so a conversion that fails there comes out as an empty string.
 */
#include <cwchar>

#include "layer_internal.h"

namespace qz_win32 {

std::string narrow(const wchar_t* text)
{
    std::string result;
    if (!text) return result;
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return result;
    // The measured size includes the NUL because the length passed is -1, so room is made for it
    // and then cut off: "ab" measures 3 and ends with size 2.
    result.resize(static_cast<size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

std::wstring widen(const char* text)
{
    std::wstring result;
    if (!text) return result;
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1) return result;
    result.resize(static_cast<size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

}  // namespace

bool to_host_path(const wchar_t* path, std::string& host_path)
{
    if (!path) return false;
    std::wstring text = path;
    // \\?\Z:\a becomes Z:\a here, before the server check below could refuse its two leading
    // separators.
    if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == L'?' && is_separator(text[3]))
        text.erase(0, 4);
    if (text.size() >= 2 && text[1] == L':') {
        if (text[0] != L'Z' && text[0] != L'z') return false;
        if (text.size() == 2 || !is_separator(text[2])) return false;  // "Z:x" is relative to Z:'s own folder
        text.erase(0, 2);
    } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        return false;  // a server or device path
    }
    for (wchar_t& c : text)
        if (c == L'\\') c = L'/';
    host_path = narrow(text.c_str());
    return true;
}

std::wstring to_windows_path(const std::string& host_path)
{
    std::wstring path = widen(host_path.c_str());
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    // /tmp/a becomes Z:\tmp\a, while a relative path gets no drive.
    if (!path.empty() && path[0] == L'\\') path.insert(0, L"Z:");
    return path;
}

}  // namespace qz_win32

extern "C" BOOL WINAPI PathIsRelativeW(LPCWSTR path)
{
    if (!path || !*path) return TRUE;
    // Index 1 is at worst the NUL, as the text is not empty here. A leading forward slash counts
    // as relative.
    return (path[0] == L'\\' || path[1] == L':') ? FALSE : TRUE;
}
