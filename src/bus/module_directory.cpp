/*
 * Finds the folder of a loaded module and joins a folder with a file name. The lookup reports
 * failures, running out of memory included, through its error code, while join_path can throw when
 * memory runs out.
 */
#include "bus/module_directory.h"

#include <new>

#include "diagnostics/win_error_category.h"
#include "qzusbizcomm/result_codes.h"

namespace qz::bus {

using winapi::details::make_win_error;

std::wstring module_directory(HMODULE module, std::error_code& ec) noexcept
{
    constexpr DWORD buffer_size = 32767;
    try {
        std::wstring path(buffer_size, L'\0');
        const DWORD length = ::GetModuleFileNameW(module, path.data(), buffer_size);
        if (length == 0) {
            ec = make_win_error(::GetLastError());
            return {};
        }
        if (length == buffer_size) {
            if (const DWORD error = ::GetLastError()) {  // the path was cut
                ec = make_win_error(error);
                return {};
            }
        }
        path.resize(length);
        const std::wstring::size_type slash = path.rfind(L'\\');
        if (slash == std::wstring::npos) {
            ec = make_win_error(result::not_creatable);
            return {};
        }
        // Keeps the backslash itself: in C:\app\x.dll the last one is at index 6, so seven
        // characters stay, C:\app\.
        path.resize(slash + 1);
        ec.clear();
        return path;
    } catch (const std::bad_alloc&) {
        ec = make_win_error(result::out_of_memory);
        return {};
    }
}

std::wstring join_path(const std::wstring& directory, const wchar_t* file)
{
    std::wstring path = directory;
    // An empty directory gets no separator, which would turn a bare file name into a path from the
    // root.
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += file;
    return path;
}

}  // namespace qz::bus
