#include "library_thread.h"

#include "framework/unique_resource.h"

namespace testbed {

qz::framework::unique_handle start_library_thread(DWORD(WINAPI* entry)(void*), void* argument, DWORD* id) noexcept
{
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&leave_library_thread),
                              &self))
        return {};
    // The thread's reference: given back here when the thread does not start.
    qz::framework::unique_module reference(self);
    qz::framework::unique_handle thread(::CreateThread(nullptr, 0, entry, argument, 0, id));
    if (thread) reference.release();  // the thread gives it back as it leaves
    return thread;
}

void leave_library_thread() noexcept
{
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&leave_library_thread), &self);
    ::FreeLibraryAndExitThread(self, 0);
}

}  // namespace testbed
