#include "pipe_link.h"

#include <new>

namespace quoril_testbed {

namespace {

constexpr DWORD write_patience_ms = 10000;

// Waits for the overlapped operation; on stop or timeout it is cancelled and
// waited for, so the OVERLAPPED never outlives the call.
bool finish(HANDLE pipe, OVERLAPPED& io, HANDLE stop, DWORD timeout_ms, DWORD& done) noexcept
{
    const HANDLE events[] = {io.hEvent, stop};
    const DWORD woken = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeout_ms);
    if (woken != WAIT_OBJECT_0) ::CancelIoEx(pipe, &io);
    const BOOL ok = ::GetOverlappedResult(pipe, &io, &done, TRUE);
    return ok && woken == WAIT_OBJECT_0;
}

}  // namespace

std::wstring pipe_path(const std::string& endpoint)
{
    std::wstring path;
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, endpoint.data(), static_cast<int>(endpoint.size()), nullptr, 0);
    if (size <= 0) return path;
    path.resize(static_cast<size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, endpoint.data(), static_cast<int>(endpoint.size()), path.data(), size);
    return path;
}

std::wstring current_user_sid()
{
    std::wstring sid;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
    const unique_handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return sid;
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return sid;
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) && text) {
        sid = text;
        ::LocalFree(text);
    }
    return sid;
}

unique_handle start_library_thread(DWORD(WINAPI* entry)(void*), void* argument) noexcept
{
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&leave_library_thread),
                              &self))
        return unique_handle();
    HANDLE thread = ::CreateThread(nullptr, 0, entry, argument, 0, nullptr);
    if (!thread) ::FreeLibrary(self);
    return unique_handle(thread);
}

void leave_library_thread() noexcept
{
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&leave_library_thread), &self);
    ::FreeLibraryAndExitThread(self, 0);
}

bool pipe_link::read_exact(char* data, DWORD size, std::string& why) noexcept
{
    const unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return why = "no event", false;
    while (size > 0) {
        OVERLAPPED io{};
        io.hEvent = event.get();
        DWORD done = 0;
        if (!::ReadFile(pipe_.get(), data, size, nullptr, &io) && ::GetLastError() != ERROR_IO_PENDING) {
            why = "pipe ended (" + std::to_string(::GetLastError()) + ")";
            return false;
        }
        if (!finish(pipe_.get(), io, stop_, INFINITE, done)) {
            why = ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0 ? "stopped"
                                                                   : "pipe ended (" + std::to_string(::GetLastError()) + ")";
            return false;
        }
        if (done == 0) return why = "pipe ended", false;
        data += done;
        size -= done;
    }
    return true;
}

bool pipe_link::read(wire::frame& f, std::string& why) noexcept
{
    uint32_t size = 0;
    if (!read_exact(reinterpret_cast<char*>(&size), sizeof(size), why)) return false;
    if (size == 0 || size > wire::most_body_bytes) {
        why = "malformed frame: bad length " + std::to_string(size);
        return false;
    }
    try {
        body_.resize(size);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
    if (!read_exact(body_.data(), size, why)) {
        why = "malformed frame: truncated body, " + why;
        return false;
    }
    if (!wire::decode(body_.data(), body_.size(), f, why)) {
        why = "malformed frame: " + why;
        return false;
    }
    return true;
}

bool pipe_link::write(const std::string& bytes) noexcept
{
    const std::lock_guard guard(write_lock_);
    const unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    size_t offset = 0;
    while (offset < bytes.size()) {
        OVERLAPPED io{};
        io.hEvent = event.get();
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() - offset);
        if (!::WriteFile(pipe_.get(), bytes.data() + offset, chunk, nullptr, &io) && ::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (!finish(pipe_.get(), io, stop_, write_patience_ms, done) || done == 0) return false;
        offset += done;
    }
    return true;
}

bool pipe_link::write(const wire::frame& f) noexcept
{
    try {
        return write(wire::encode(f));
    } catch (...) {
        return false;
    }
}

void pipe_link::cancel() noexcept { ::CancelIoEx(pipe_.get(), nullptr); }

}  // namespace quoril_testbed
