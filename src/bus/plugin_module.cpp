/*
 * Loads a plug-in library and looks up its two factory exports, handing back all three together or
 * nothing. On success error has no meaning; test the module instead.
 */
#include "bus/plugin_module.h"

#include <utility>

#include "qzusbizcomm/result_codes.h"

namespace qz::bus {

namespace {

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

}  // namespace

bool is_absolute_path(const wchar_t* path) noexcept
{
    if (!path) return false;
    const bool letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
    // The tests run left to right, so a short text such as "C:" stops at its terminating NUL and
    // is not read past it.
    if (letter && path[1] == L':' && is_separator(path[2])) return true;
    return is_separator(path[0]) && is_separator(path[1]) && path[2] != L'\0';
}

plugin_module load_plugin_module(const wchar_t* path, uint32_t& error) noexcept
{
    if (!path) {
        error = result::bad_argument;
        return {};
    }
    framework::unique_module module(::LoadLibraryW(path));
    if (!module) {
        if (is_absolute_path(path)) module.reset(::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        error = ::GetLastError();
        if (!module) return {};
    }
    const auto create = framework::proc<QzCreateObjectFn>(module, "QzCreateObject");
    // Skipped when the first lookup failed, so the last error read below still belongs to that
    // lookup.
    const auto destroy = create ? framework::proc<QzDestroyObjectFn>(module, "QzDestroyObject") : nullptr;
    if (!create || !destroy) {
        error = ::GetLastError();  // before the library is freed
        return {};
    }
    return {std::move(module), create, destroy};
}

}  // namespace qz::bus
