#pragma once
// Threads of a testbed library that hold their own reference to it, so that
// the library stays loaded until the thread has left its code. Compiled into
// each library that starts them: "the library" is the one this code lies in.
#include "framework/unique_resource.h"
#include "framework/win32.h"

namespace testbed {

// The thread's handle (none when it could not start, then no reference is
// kept); id, when given, receives the thread's id.
qz::framework::unique_handle start_library_thread(DWORD(WINAPI* entry)(void*), void* argument,
                                                  DWORD* id = nullptr) noexcept;
// The end of such a thread: gives the reference back and exits.
[[noreturn]] void leave_library_thread() noexcept;

}  // namespace testbed
