#pragma once
// The two ways to the bus: the client loads and configures the library itself,
// the proxy finds the one its host loaded.
#include <string>

#include "bus/bus_handle.h"
#include "bus/bus_settings.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz::bus {

inline constexpr wchar_t bus_library_file[] = L"quoril.dll";
inline constexpr wchar_t config_library_file[] = L"kelvaro.dll";
inline constexpr wchar_t bus_object_name[] = L"quoril";

// Loads the library at path, creates "quoril" and configures settings.app with
// settings and the desktop names of kelvaro.dll beside it. Empty on any
// failure, with everything acquired given back.
bus_handle load_bus(const std::wstring& path, const bus_settings& settings) noexcept;

// The bus of this process, when quoril.dll was loaded from exactly the
// executable's folder; null otherwise. Loads and releases nothing.
quoril::ibus* find_loaded_bus() noexcept;

}  // namespace qz::bus
