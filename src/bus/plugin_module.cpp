#include "bus/plugin_module.h"

namespace qz::bus {

namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

template <class Fn>
Fn find_export(HMODULE module, const char* name) noexcept
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

bool is_absolute_path(const wchar_t* path) noexcept
{
    if (!path) return false;
    const bool letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
    if (letter && path[1] == L':' && is_separator(path[2])) return true;
    return is_separator(path[0]) && is_separator(path[1]) && path[2] != L'\0';
}

QzCreateObjectFn find_create_export(HMODULE module) noexcept
{
    return find_export<QzCreateObjectFn>(module, "QzCreateObject");
}

QzDestroyObjectFn find_destroy_export(HMODULE module) noexcept
{
    return find_export<QzDestroyObjectFn>(module, "QzDestroyObject");
}

plugin_module load_plugin_module(const wchar_t* path, uint32_t& error) noexcept
{
    if (!path) {
        error = ERROR_INVALID_PARAMETER;
        return {};
    }
    HMODULE module = ::LoadLibraryW(path);
    if (!module) {
        if (is_absolute_path(path)) module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        error = ::GetLastError();
        if (!module) return {};
    }
    const QzCreateObjectFn create = find_create_export(module);
    const QzDestroyObjectFn destroy = create ? find_destroy_export(module) : nullptr;
    if (!create || !destroy) {
        error = ::GetLastError();
        ::FreeLibrary(module);
        return {};
    }
    return {module, create, destroy};
}

}  // namespace qz::bus
