#include "framework/this_module.h"

#if defined(_WIN32)
// The linker's symbol at the start of this binary's image, which is its handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;
#endif

namespace qz::framework {

namespace {

#if !defined(_WIN32)
HMODULE look_up() noexcept
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&look_up), &module);
    return module;
}

// Looked up once, at load: a record never asks the loader (and waits for its
// lock) again.
const HMODULE looked_up = look_up();
#endif

}  // namespace

HMODULE this_module() noexcept
{
#if defined(_WIN32)
    return reinterpret_cast<HMODULE>(&__ImageBase);
#else
    return looked_up ? looked_up : look_up();  // before the static initialisers: asked directly
#endif
}

}  // namespace qz::framework
