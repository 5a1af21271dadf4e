// The environment and plain files, for the testbed's log file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "layer_internal.h"

using qz_win32::fail;
using qz_win32::kernel_object;

namespace {

// getenv and setenv are not safe against each other.
std::mutex environment_lock;

// Turns an errno value into the nearest Win32 error. Numbers without a case become
// ERROR_GEN_FAILURE, so a caller that must tell one apart needs a case here. Some functions below
// override a result where Windows reports a different error for the same errno.
DWORD error_of(int error) noexcept
{
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return 145;  // ERROR_DIR_NOT_EMPTY
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
    }
}

// Copies text with its NUL when it fits; otherwise the size it needs.
DWORD copy_out(const std::wstring& text, LPWSTR buffer, DWORD size) noexcept
{
    // The two results differ by the NUL: a text of 4 characters with size 4 leaves the buffer
    // untouched and returns 5, while size 5 copies it and returns 4. A result below size therefore
    // means the text was copied.
    if (!buffer || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
    wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Hidden and system, kept in an extended attribute as Wine keeps them.
constexpr const char* dos_attribute_name = "user.qz.dos_attributes";
// Both bits lie in the lowest byte, which is why a single byte is enough to store them.
constexpr DWORD dos_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

DWORD kept_attributes(const std::string& path) noexcept
{
    unsigned char kept = 0;
    // Only a value of exactly one byte counts. A missing attribute, or a file system without
    // extended attributes, makes getxattr return -1 and reads as no attributes set.
    return ::getxattr(path.c_str(), dos_attribute_name, &kept, 1) == 1 ? (kept & dos_attributes) : 0;
}

}  // namespace

extern "C" {

// Returns the length, or the size needed when the buffer is too small, as copy_out does. A
// variable that is not set gives 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    try {
        if (!name) return fail<DWORD>(ERROR_INVALID_PARAMETER, 0);
        const std::string key = qz_win32::narrow(name);
        std::wstring value;
        {
            const std::lock_guard<std::mutex> guard(environment_lock);
            const char* const text = ::getenv(key.c_str());
            if (!text) return fail<DWORD>(ERROR_ENVVAR_NOT_FOUND, 0);
            // Copied while the lock is held, because getenv points into the environment itself and
            // a later setenv may invalidate that text.
            value = qz_win32::widen(text);
        }
        return copy_out(value, buffer, size);
    } catch (...) {
        return fail<DWORD>(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value)
{
    try {
        if (!name || !*name) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
        const std::string key = qz_win32::narrow(name);
        const std::lock_guard<std::mutex> guard(environment_lock);
        // A null value removes the variable, and removing one that is not set succeeds; an empty
        // value keeps it, set to nothing. Both calls refuse a name containing '=', which is
        // reported as an invalid parameter.
        const int result = value ? ::setenv(key.c_str(), qz_win32::narrow(value).c_str(), 1) : ::unsetenv(key.c_str());
        return result == 0 ? TRUE : fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

// Maps access and disposition to open flags and wraps the descriptor in a registered object. The
// unnamed parameters, among them the share mode and the file attributes, have no effect here.
// Failure gives INVALID_HANDLE_VALUE, not null.
HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                          HANDLE)
{
    try {
        std::string path;
        if (!qz_win32::to_host_path(file_name, path)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        const bool reads = (access & GENERIC_READ) != 0;
        const bool writes = (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
        // Access that asks for neither reading nor writing still opens the file read-only.
        int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
        // Append access without general write access puts each write at the current end of the
        // file; with GENERIC_WRITE as well, writes go to the file position.
        if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE)) flags |= O_APPEND;
        switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        }
        const int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0) return fail(error_of(errno), INVALID_HANDLE_VALUE);
        auto* const object = new (std::nothrow) kernel_object(kernel_object::kind::file);
        // The descriptor has no owner yet at this point, so it is closed by hand.
        if (!object) {
            ::close(fd);
            return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
        }
        object->fd = fd;
        HANDLE const handle = qz_win32::register_object(object);
        if (!handle) {
            ::close(fd);
            return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
        }
        return handle;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}

// Writes the whole block or fails. Asynchronous use is refused, and null data is accepted only
// with size 0, which succeeds without a call to write.
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written) *written = 0;
    if (overlapped || (!data && size)) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The object is used after the table's lock is released, so the handle must stay open until
    // the call returns.
    const kernel_object* const object = qz_win32::find_object(file, kernel_object::kind::file);
    if (!object) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    size_t done = 0;
    while (done < size) {
        // write may take only part of the data; the next turn continues behind what is done.
        const ssize_t count = ::write(object->fd, static_cast<const char*>(data) + done, size - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            // After a failure part way the caller still learns how many bytes went out.
            if (written) *written = static_cast<DWORD>(done);
            return fail<BOOL>(error_of(errno), FALSE);
        }
        done += static_cast<size_t>(count);
    }
    if (written) *written = static_cast<DWORD>(done);
    return TRUE;
}

// Makes one successful read, so fewer bytes than asked for is a normal result. At the end of the
// file it returns TRUE with a count of 0, which callers must take as the end.
BOOL WINAPI ReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read) *read = 0;
    if (overlapped || (!data && size)) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    const kernel_object* const object = qz_win32::find_object(file, kernel_object::kind::file);
    if (!object) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    ssize_t count;
    do {
        count = ::read(object->fd, data, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return fail<BOOL>(error_of(errno), FALSE);
    if (read) *read = static_cast<DWORD>(count);
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR file_name)
{
    try {
        std::string path;
        if (!qz_win32::to_host_path(file_name, path)) return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        return ::unlink(path.c_str()) == 0 ? TRUE : fail<BOOL>(error_of(errno), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size)
{
    const kernel_object* const object = qz_win32::find_object(file, kernel_object::kind::file);
    // The handle is judged first: with a bad handle and a null size the error is
    // ERROR_INVALID_HANDLE.
    if (!object || !size) return fail<BOOL>(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE, FALSE);
    struct stat status {};
    if (::fstat(object->fd, &status) != 0) return fail<BOOL>(error_of(errno), FALSE);
    size->QuadPart = status.st_size;
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags)
{
    try {
        std::string from, to;
        if (!qz_win32::to_host_path(existing, from) || !qz_win32::to_host_path(target, to))
            return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        struct stat status {};
        // rename replaces an existing file without asking, so a target that exists has to be
        // refused beforehand when the flag is not given.
        if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(to.c_str(), &status) == 0)
            return fail<BOOL>(ERROR_ALREADY_EXISTS, FALSE);
        // rename does not cross file systems; such a move fails with ERROR_GEN_FAILURE, as its
        // errno has no case in error_of.
        return ::rename(from.c_str(), to.c_str()) == 0 ? TRUE : fail<BOOL>(error_of(errno), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer)
{
    try {
        std::string folder;
        {
            const std::lock_guard<std::mutex> guard(environment_lock);
            const char* const tmpdir = ::getenv("TMPDIR");
            // Only an absolute TMPDIR is used; when it is unset, empty or relative, the folder is
            // /tmp.
            folder = tmpdir && *tmpdir == '/' ? tmpdir : "/tmp";
        }
        std::wstring path = qz_win32::to_windows_path(folder);
        // The result ends in exactly one added backslash if it had none: "/tmp" becomes "Z:\tmp\",
        // 7 characters, so the buffer needs a size of 8.
        if (path.back() != L'\\') path += L'\\';
        return copy_out(path, buffer, size);
    } catch (...) {
        return fail<DWORD>(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer)
{
    try {
        char folder[PATH_MAX];
        // A path longer than the array makes getcwd fail, which is reported through error_of.
        if (!::getcwd(folder, sizeof folder)) return fail<DWORD>(error_of(errno), 0);
        return copy_out(qz_win32::to_windows_path(folder), buffer, size);
    } catch (...) {
        return fail<DWORD>(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
}

// The directory belongs to the whole process: relative paths used on other threads resolve against
// the new one as well.
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path)
{
    try {
        std::string folder;
        if (!qz_win32::to_host_path(path, folder)) return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        return ::chdir(folder.c_str()) == 0 ? TRUE : fail<BOOL>(error_of(errno), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

// Combines what stat tells with the stored hidden and system bits. A writable directory marked
// hidden, for example, gives FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN.
DWORD WINAPI GetFileAttributesW(LPCWSTR file_name)
{
    try {
        std::string path;
        if (!qz_win32::to_host_path(file_name, path)) return fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return fail(error_of(errno), INVALID_FILE_ATTRIBUTES);
        DWORD attributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
        // Looks at the owner's write bit alone, whoever the calling user is.
        if (!(status.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
        attributes |= kept_attributes(path);
        // FILE_ATTRIBUTE_NORMAL stands only by itself, in place of an empty set.
        return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_FILE_ATTRIBUTES);
    }
}

// Read-only and directory come from the file itself.
BOOL WINAPI SetFileAttributesW(LPCWSTR file_name, DWORD attributes)
{
    try {
        std::string path;
        if (!qz_win32::to_host_path(file_name, path)) return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        // Bits outside the mask are dropped. FILE_ATTRIBUTE_NORMAL thus stores 0, which clears an
        // earlier hidden or system mark.
        const unsigned char kept = static_cast<unsigned char>(attributes & dos_attributes);
        if (::setxattr(path.c_str(), dos_attribute_name, &kept, 1, 0) != 0) return fail<BOOL>(error_of(errno), FALSE);
        return TRUE;
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES)
{
    try {
        std::string folder;
        if (!qz_win32::to_host_path(path, folder)) return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        if (::mkdir(folder.c_str(), 0777) == 0) return TRUE;
        // ENOENT from mkdir means that a parent folder is missing, so it becomes a path error
        // instead of the file error error_of would give.
        return fail<BOOL>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_of(errno), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR path)
{
    try {
        std::string folder;
        if (!qz_win32::to_host_path(path, folder)) return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        // rmdir removes only an empty folder; a filled one fails with the number error_of gives
        // for ENOTEMPTY.
        return ::rmdir(folder.c_str()) == 0 ? TRUE : fail<BOOL>(error_of(errno), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

// Copies the bytes in blocks and gives a newly created target the source's permission bits, less
// the umask. The stored hidden and system marks are not carried over.
BOOL WINAPI CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists)
{
    try {
        std::string from, to;
        if (!qz_win32::to_host_path(existing, from) || !qz_win32::to_host_path(target, to))
            return fail<BOOL>(ERROR_PATH_NOT_FOUND, FALSE);
        const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) return fail<BOOL>(error_of(errno), FALSE);
        struct stat status {};
        ::fstat(source, &status);
        // O_EXCL makes open itself fail on an existing target, so the check and the creation are
        // one step.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
        const int copy = ::open(to.c_str(), flags, status.st_mode & 0777);
        if (copy < 0) {
            // Saved first, since close may change errno.
            const int error = errno;
            ::close(source);
            // An existing target is reported here as 80, not as the ERROR_ALREADY_EXISTS that
            // error_of gives for the same errno.
            return fail<BOOL>(error == EEXIST ? 80u /* ERROR_FILE_EXISTS */ : error_of(error), FALSE);
        }
        char block[65536];
        bool sound = true;
        for (;;) {
            const ssize_t count = ::read(source, block, sizeof block);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // A count of 0 is the end of the source and the only good way out of the loop.
                sound = count == 0;
                break;
            }
            for (ssize_t done = 0; done < count;) {
                const ssize_t written = ::write(copy, block + done, static_cast<size_t>(count - done));
                if (written < 0 && errno == EINTR) continue;
                // A write that takes nothing counts as a failure too; otherwise this loop could
                // turn forever.
                if (written <= 0) {
                    sound = false;
                    break;
                }
                done += written;
            }
            if (!sound) break;
        }
        const int error = errno;
        ::close(source);
        if (::close(copy) != 0) sound = false;
        return sound ? TRUE : fail<BOOL>(error_of(error), FALSE);
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

// Accepts a drive root only in its full form: "C:\" and "z:/" are fixed drives, "C:" and "Z:\a"
// have no root. The comparison stops at the first mismatch, so a short string is not read past its
// NUL.
UINT WINAPI GetDriveTypeW(LPCWSTR root)
{
    if (!root) return DRIVE_FIXED;  // the current drive
    // Z: is the host's root; C: is there as under Wine, with nothing in it.
    const bool fixed = (root[0] == L'Z' || root[0] == L'z' || root[0] == L'C' || root[0] == L'c') && root[1] == L':' &&
                       (root[2] == L'\\' || root[2] == L'/') && root[3] == L'\0';
    return fixed ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

// Answers each query as if the value did not exist, so callers take their path for an absent
// setting. The error is the return value itself; the last error and the output arguments stay
// untouched.
LSTATUS WINAPI RegGetValueW(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, LPVOID, LPDWORD) { return ERROR_FILE_NOT_FOUND; }

}  // extern "C"
