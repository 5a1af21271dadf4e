#pragma once
// Loading a library that exports the framework's plug-in factory.
#include <cstdint>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::bus {

struct plugin_module {
    framework::unique_module module;
    QzCreateObjectFn create = nullptr;
    QzDestroyObjectFn destroy = nullptr;
};

// All three null on failure. A failed load of an absolute path is retried once
// with the altered search path; error receives the last-error value of the load,
// or of the export lookup that failed.
plugin_module load_plugin_module(const wchar_t* path, uint32_t& error) noexcept;

// True for a drive letter with colon and separator, or a root of another kind
// (two separators: a server name, a device or long-path prefix).
bool is_absolute_path(const wchar_t* path) noexcept;

}  // namespace qz::bus
