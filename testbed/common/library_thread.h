#pragma once
// Threads of the bus library that hold their own reference to it, so that the
// library stays loaded until the thread has left its code.
#include "framework/win32.h"
#include "unique_handle.h"

namespace quoril_testbed {

// The thread's handle (none when it could not start, then no reference is
// kept); id, when given, receives the thread's id.
testbed::unique_handle start_library_thread(DWORD(WINAPI* entry)(void*), void* argument, DWORD* id = nullptr) noexcept;
// The end of such a thread: gives the reference back and exits.
[[noreturn]] void leave_library_thread() noexcept;

}  // namespace quoril_testbed
