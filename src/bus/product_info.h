#pragma once
// Desktop names from the "productinfo" plug-in of the configuration library
// (kelvaro.dll).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/exported_plugin_releaser.h"
#include "qzusbizcomm/product_info_interface.h"

namespace qz::bus {

using product_info_lease = std::pair<std::unique_ptr<qz::framework::details::iplugin_releaser>, iproduct_info*>;

// The started plug-in and its lookup interface; both null on failure, with
// everything acquired given back. status: the factory's, Init's or Start's
// result, 31 without the lookup interface.
product_info_lease acquire_product_info(const wchar_t* library_path, uint32_t& status) noexcept;

// Up to three names in lookup order; empty when the plug-in is not available.
std::vector<std::wstring> read_desktop_names(const wchar_t* library_path) noexcept;

}  // namespace qz::bus
