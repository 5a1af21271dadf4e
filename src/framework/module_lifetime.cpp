#include "framework/module_lifetime.h"

#include <atomic>

#include "framework/this_module.h"

namespace qz::framework {

namespace {

std::atomic<bool> terminating{false};

// The instances that keep a reference: one slot for each object class, with
// room to spare.
constexpr int holder_slots = 8;
std::atomic<const void*> holders[holder_slots];

// References of deleted instances not yet given back (under the registry's lock).
int pending_releases = 0;

}  // namespace

void note_process_termination() noexcept { terminating.store(true); }

bool process_terminating() noexcept { return terminating.load(); }

void instance_initialised(const void* instance) noexcept
{
    for (const std::atomic<const void*>& holder : holders)
        if (holder.load() == instance) return;
    for (std::atomic<const void*>& holder : holders) {
        const void* empty = nullptr;
        if (holder.load() != nullptr || !holder.compare_exchange_strong(empty, instance)) continue;
        HMODULE module = nullptr;
        // A module that cannot be held this way stays as it is: unloading deletes the object.
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&holders), &module))
            holder.store(nullptr);
        return;
    }
}

void instance_deleted(const void* instance) noexcept
{
    for (std::atomic<const void*>& holder : holders) {
        const void* held = instance;
        if (holder.compare_exchange_strong(held, nullptr)) ++pending_releases;
    }
}

HMODULE take_release() noexcept
{
    if (pending_releases == 0) return nullptr;
    --pending_releases;
    return this_module();
}

}  // namespace qz::framework
