// A module for the layer's tests: one export, and a function that is not one.
#include "win32_layer.h"

extern "C" int ProbeHidden() { return 7; }

extern "C" HMODULE ProbeOwnModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ProbeHidden), &module);
    return module;
}

namespace {

DWORD WINAPI probe_thread(void*) { ::FreeLibraryAndExitThread(ProbeOwnModule(), 7); }

}  // namespace

// A thread holding its own reference to this module, given back as it leaves.
extern "C" HANDLE ProbeStartThread()
{
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&probe_thread), &self))
        return nullptr;
    HANDLE const thread = ::CreateThread(nullptr, 0, probe_thread, nullptr, 0, nullptr);
    if (!thread) ::FreeLibrary(self);
    return thread;
}
