#pragma once
// One end of a connected pipe, in overlapped mode so that every wait can also
// end on the owner's stop event. Reads run on one thread; writes may come from
// any thread and are serialised.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "framework/win32.h"
#include "unique_handle.h"
#include "wire.h"

namespace quoril_testbed {

using unique_handle = testbed::unique_handle;

// An endpoint name as the pipe's path (ASCII names; others as UTF-8).
std::wstring pipe_path(const std::string& endpoint);
// The string SID of this process's user, empty when it cannot be read.
std::wstring current_user_sid();

// A thread that holds its own reference to this library, so the library stays
// loaded until the thread has left it.
unique_handle start_library_thread(DWORD(WINAPI* entry)(void*), void* argument) noexcept;
// The end of such a thread: gives the reference back and exits.
[[noreturn]] void leave_library_thread() noexcept;

class pipe_link {
public:
    // Takes the pipe; stop (borrowed, manual-reset) ends every wait.
    pipe_link(unique_handle pipe, HANDLE stop) noexcept : pipe_(std::move(pipe)), stop_(stop) {}

    // The next frame. False when the pipe ended, stop was set, or the frame was
    // malformed; why says which.
    bool read(wire::frame& f, std::string& why) noexcept;
    // The whole frame, or false (a peer that does not read within the time is dropped).
    bool write(const std::string& bytes) noexcept;
    bool write(const wire::frame& f) noexcept;
    // Unblocks the reader: its pending read fails.
    void cancel() noexcept;

    HANDLE handle() const noexcept { return pipe_.get(); }

private:
    bool read_exact(char* data, DWORD size, std::string& why) noexcept;

    unique_handle pipe_;
    HANDLE stop_;
    std::mutex write_lock_;
    std::string body_;
};

}  // namespace quoril_testbed
