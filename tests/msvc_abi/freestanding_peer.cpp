// Entry point and tally export of an MSVC-ABI peer DLL: the host that loaded it
// collects the peer's checks before it lets the peer go.
#include "freestanding_runtime.h"

extern "C" int freestanding_dll_entry(void*, unsigned long, void*) { return 1; }

extern "C" __declspec(dllexport) void freestanding_peer_report(unsigned* passed, unsigned* failed)
{
    freestanding::peer_final_checks();
    *passed = freestanding::passed_checks();
    *failed = freestanding::failed_checks();
}
