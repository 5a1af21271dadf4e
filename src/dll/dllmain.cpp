#include "dll/runtime_release.h"
#include "framework/module_lifetime.h"
#include "framework/win32.h"

// All set-up and tear-down happens in static initialisers and destructors; the
// entry point only notes a terminating process, for those destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    note_library_detach(reserved);
    if (reserved) qz::framework::note_process_termination();
    return TRUE;
}
