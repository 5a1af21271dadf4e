/*
 * Moves frames over an overlapped pipe with calls that block their caller. A read collects chunks
 * in the frame reader until a whole frame is ready; a write encodes first, then sends the bytes
 * under a lock. Both start their I/O and leave the waiting to one helper, which also watches the
 * stop event.
 */
#include "pipe_link.h"

#include <new>

#include "platform_text.h"

namespace quoril_testbed {

namespace {

constexpr DWORD read_chunk_bytes = 4096;

// Waits for the overlapped operation (unless it ended as it started: started
// is what ReadFile or WriteFile returned); on stop or timeout it is cancelled
// and waited for, so the OVERLAPPED never outlives the call.
bool finish(BOOL started, HANDLE pipe, OVERLAPPED& io, HANDLE stop, DWORD timeout_ms, DWORD& done) noexcept
{
    if (started) return ::GetOverlappedResult(pipe, &io, &done, FALSE) != 0;
    // The I/O event comes first: when both are set, the wait reports the lowest index, so finished
    // I/O wins over stop.
    const HANDLE events[] = {io.hEvent, stop};
    const DWORD woken = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeout_ms);
    if (woken != WAIT_OBJECT_0) ::CancelIoEx(pipe, &io);
    const BOOL ok = ::GetOverlappedResult(pipe, &io, &done, TRUE);
    return ok && woken == WAIT_OBJECT_0;
}

}  // namespace

std::wstring pipe_path(const std::string& endpoint) { return testbed::utf16(endpoint); }

std::wstring current_user_sid() { return testbed::utf16(testbed::user_sid()); }

std::wstring process_user_sid(DWORD process_id)
{
    if (process_id == 0) return std::wstring();
    const unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    return testbed::utf16(testbed::process_user_sid(process.get()));
}

// Manual-reset events stay set after the wait in finish, so GetOverlappedResult still sees them;
// the next ReadFile or WriteFile clears them.
pipe_link::pipe_link(unique_handle pipe, HANDLE stop) noexcept
    : pipe_(std::move(pipe)), stop_(stop), read_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

bool pipe_link::read(wire::frame& f, std::string& why) noexcept
{
    // One chunk may complete several frames; later calls return the rest without touching the pipe
    // or looking at stop.
    auto& ready = reader_.ready();
    char chunk[read_chunk_bytes];
    while (ready.empty()) {
        if (!read_event_) return why = "no event", false;
        OVERLAPPED io{};
        io.hEvent = read_event_.get();
        DWORD done = 0;
        const BOOL started = ::ReadFile(pipe_.get(), chunk, sizeof(chunk), nullptr, &io);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) {
            why = "pipe ended (" + std::to_string(::GetLastError()) + ")";
            return false;
        }
        if (!finish(started, pipe_.get(), io, stop_, INFINITE, done)) {
            why = ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0
                      ? "stopped"
                      : "pipe ended (" + std::to_string(::GetLastError()) + ")";
            return false;
        }
        if (done == 0) return why = "pipe ended", false;
        if (!reader_.feed(chunk, done, why)) {
            why = "malformed frame: " + why;
            return false;
        }
    }
    f = std::move(ready.front());
    ready.pop_front();
    return true;
}

bool pipe_link::write(const wire::frame& f, DWORD patience_ms) noexcept
{
    std::string bytes;
    try {
        bytes = wire::encode(f);
    } catch (...) {
        return false;
    }
    return write_bytes(bytes, patience_ms);
}

bool pipe_link::write_bytes(const std::string& bytes, DWORD patience_ms) noexcept
{
    // Held for the whole loop, so that frames do not interleave and write_event_ serves one write
    // at a time.
    const std::lock_guard guard(write_lock_);
    if (!write_event_) return false;
    size_t offset = 0;
    while (offset < bytes.size()) {
        OVERLAPPED io{};
        io.hEvent = write_event_.get();
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() - offset);
        const BOOL started = ::WriteFile(pipe_.get(), bytes.data() + offset, chunk, nullptr, &io);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
        // Zero bytes taken counts as failure, or the loop might never end. Earlier turns may
        // already have sent part of the frame.
        if (!finish(started, pipe_.get(), io, stop_, patience_ms, done) || done == 0) return false;
        // With 10000 bytes and 4096 taken, the next turn offers the 5904 left.
        offset += done;
    }
    return true;
}

// A null OVERLAPPED cancels all of this process's pending I/O on the handle, so a write in flight
// fails too.
void pipe_link::cancel() noexcept { ::CancelIoEx(pipe_.get(), nullptr); }

}  // namespace quoril_testbed
