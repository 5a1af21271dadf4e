#include "framework/module_lifetime.h"

#include <atomic>
#include <cstdint>

#include "framework/win32.h"

namespace qz::framework {

namespace {

std::atomic<bool> terminating{false};
// Changed under the registry's lock only.
int32_t living_instances = 0;
HMODULE kept_reference = nullptr;

}  // namespace

void note_process_termination() noexcept { terminating.store(true); }

bool process_terminating() noexcept { return terminating.load(); }

void instance_created() noexcept
{
    if (living_instances++ != 0) return;
    HMODULE module = nullptr;
    // A module that cannot be held this way stays as it is: no worse than before.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&instance_created),
                             &module))
        kept_reference = module;
}

void instance_deleted() noexcept
{
    if (living_instances == 0 || --living_instances != 0) return;
    HMODULE const module = kept_reference;
    kept_reference = nullptr;
    // Given back in the export that deleted the instance, whose caller holds a
    // reference of its own for the call: this never unmaps the code that runs.
    if (module) ::FreeLibrary(module);
}

}  // namespace qz::framework
