#pragma once
// Gives back, when the library is freed, what the statically linked runtimes
// would otherwise leave behind in the process (runtime_release.cpp, linked
// into every library of ours that is loaded and freed repeatedly).
#include "framework/win32.h"

// Called by the library's entry point at DLL_PROCESS_DETACH with its reserved
// argument: at process exit nothing is given back.
void note_library_detach(void* reserved) noexcept;
