// Entry point of an MSVC-ABI test program: runs its checks and ends the
// process with the tally (peer DLLs link the runtime without this file).
#include "freestanding_runtime.h"

extern "C" void freestanding_entry()
{
    freestanding::run_checks();
    freestanding::print_number(freestanding::passed_checks());
    freestanding::print(" passed, ");
    freestanding::print_number(freestanding::failed_checks());
    freestanding::print(" failed\n");
    ExitProcess(freestanding::failed_checks() == 0 && freestanding::passed_checks() > 0 ? 0 : 1);
}
