#pragma once
#include "framework/win32.h"

namespace qz::framework {

// The handle of the binary this code is linked into (the DLL, or a test
// executable), known without asking the loader: records written while the
// loader lock is held elsewhere never wait for it.
HMODULE this_module() noexcept;

}  // namespace qz::framework
