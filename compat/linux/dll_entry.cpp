// Linked into every shared object of the Linux host build that stands for a
// DLL: the loader calls the object's DllMain, if it has one, when the object
// is loaded and when it is unloaded, as Windows does.
#include "win32_layer.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) __attribute__((weak));
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
extern "C" void* __dso_handle;

// The object's own C++ runtime keeps an emergency pool for exceptions; it goes
// with the object, after everything else of it.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

HINSTANCE own_instance() noexcept
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&own_instance), &module);
    return module;
}

// Static constructors and destructors run from the same tables as these two,
// but from the entry of crtbegin, which comes first: the attach runs after the
// object's own static constructors, and the detach, which runs in the reverse
// order, before the C++ runtime finalises the object (its static destructors,
// the lazily constructed ones too), as Windows calls DllMain.
void free_runtime(void*) { __gnu_cxx::__freeres(); }

// Before any static constructor, so that this runs after every static destructor.
__attribute__((constructor(101))) void register_runtime_release()
{
    __cxa_atexit(free_runtime, nullptr, &__dso_handle);
}

__attribute__((constructor)) void process_attach()
{
    if (DllMain) DllMain(own_instance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void process_detach()
{
    if (DllMain) DllMain(own_instance(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
