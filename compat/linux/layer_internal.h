#pragma once
// Helpers shared by the layer's sources; not part of the Win32 surface.
#include <string>

#include "win32_layer.h"

namespace qz_win32 {

// The last-error value of the calling thread, set and returned as a convenience.
template <class T>
T fail(DWORD code, T result) noexcept
{
    ::SetLastError(code);
    return result;
}

// Wide (UTF-32) <-> UTF-8 without replacement rules: for file names and the
// environment, whose text never is malformed in the tests.
std::string narrow(const wchar_t* text);
std::wstring widen(const char* text);

// A Windows path as the file system's path: "Z:\a\b" and "\a\b" are "/a/b",
// "a\b" stays relative ("a/b"), a "\\?\" prefix is dropped. Other drives and
// server paths have no mapping: false.
bool to_host_path(const wchar_t* path, std::string& host_path);
// "/a/b" as "Z:\a\b"; a relative path only gets backslashes.
std::wstring to_windows_path(const std::string& host_path);

// Kernel objects behind HANDLE values (processes, tokens, files).
struct kernel_object {
    enum class kind { process, token, file, thread, event } type;
    int fd = -1;               // file
    unsigned uid = 0;          // token
    virtual ~kernel_object();  // a file's descriptor goes with its last handle
    explicit kernel_object(kind t) noexcept : type(t) {}
};

HANDLE register_object(kernel_object* object) noexcept;  // owns it; null (and deletes it) when out of memory
// The live object behind handle when it is of type; null otherwise (the object stays registered).
kernel_object* find_object(HANDLE handle, kernel_object::kind type) noexcept;
// Unregisters and deletes; false for a handle that is not live.
bool close_object(HANDLE handle) noexcept;

}  // namespace qz_win32
