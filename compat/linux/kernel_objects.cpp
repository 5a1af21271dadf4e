// The table of live handles: a handle is only ever used while it is in it,
// so a stale or made-up handle is refused instead of followed.
#include <mutex>
#include <unistd.h>
#include <unordered_set>

#include "layer_internal.h"

namespace qz_win32 {
namespace {

std::mutex table_lock;
std::unordered_set<kernel_object*>& table()
{
    static auto* const objects = new std::unordered_set<kernel_object*>();  // outlives every static destructor
    return *objects;
}

}  // namespace

kernel_object::~kernel_object()
{
    if (fd >= 0) ::close(fd);
}

HANDLE register_object(kernel_object* object) noexcept
{
    if (!object) return nullptr;
    try {
        const std::lock_guard<std::mutex> guard(table_lock);
        table().insert(object);
        return object;
    } catch (...) {
        delete object;
        return nullptr;
    }
}

kernel_object* find_object(HANDLE handle, kernel_object::kind type) noexcept
{
    const std::lock_guard<std::mutex> guard(table_lock);
    auto* const object = static_cast<kernel_object*>(handle);
    const auto entry = table().find(object);
    return entry != table().end() && (*entry)->type == type ? *entry : nullptr;
}

bool close_object(HANDLE handle) noexcept
{
    kernel_object* object = nullptr;
    {
        const std::lock_guard<std::mutex> guard(table_lock);
        const auto entry = table().find(static_cast<kernel_object*>(handle));
        if (entry == table().end()) return false;
        object = *entry;
        table().erase(entry);
    }
    delete object;
    return true;
}

}  // namespace qz_win32

extern "C" BOOL WINAPI CloseHandle(HANDLE handle)
{
    return qz_win32::close_object(handle) ? TRUE : qz_win32::fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
}
