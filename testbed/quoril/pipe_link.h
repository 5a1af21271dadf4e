#pragma once
// A peer's end of a connected pipe, in overlapped mode so that every wait can
// also end on the owner's stop event. Reads run on one thread; writes may come
// from any thread and are serialised.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "library_thread.h"
#include "slim_sync.h"
#include "wire.h"

namespace quoril_testbed {

using qz::framework::unique_handle;

// An endpoint name as the pipe's path (ASCII names; others as UTF-8).
std::wstring pipe_path(const std::string& endpoint);
// The string SID of this process's user, empty when it cannot be read.
std::wstring current_user_sid();
// The string SID of the user that process runs as, empty when it cannot be read.
std::wstring process_user_sid(DWORD process_id);

class pipe_link {
public:
    // Takes the pipe; stop (borrowed, manual-reset) ends every wait.
    pipe_link(unique_handle pipe, HANDLE stop) noexcept;

    // The next frame. False when the pipe ended, stop was set, or the frame was
    // malformed; why says which.
    bool read(wire::frame& f, std::string& why) noexcept;
    // The whole frame within patience_ms, or false.
    bool write(const wire::frame& f, DWORD patience_ms = default_patience_ms) noexcept;
    // The frame's bytes, made already, within patience_ms, or false.
    bool write_bytes(const std::string& bytes, DWORD patience_ms = default_patience_ms) noexcept;
    // Unblocks the reader: its pending read fails.
    void cancel() noexcept;

    HANDLE handle() const noexcept { return pipe_.get(); }

    static constexpr DWORD default_patience_ms = 10000;

private:
    unique_handle pipe_;
    HANDLE stop_;
    // One event for each direction, made once.
    unique_handle read_event_;
    unique_handle write_event_;
    testbed::slim_lock write_lock_;
    wire::frame_reader reader_;
};

}  // namespace quoril_testbed
