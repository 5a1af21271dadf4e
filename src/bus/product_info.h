#pragma once
// Desktop names from the "productinfo" plug-in of the configuration library
// (kelvaro.dll).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/exported_plugin_releaser.h"
#include "framework/interfaces.h"

namespace qz::bus {

// {5666C9D0-9724-666B-6646-08613DC966F6}
inline constexpr interface_id IID_iproduct_info{
    0x5666C9D0, 0x9724, 0x666B, {0x66, 0x46, 0x08, 0x61, 0x3D, 0xC9, 0x66, 0xF6}};

// Crosses the library boundary: MSVC-compatible subset.
class iproduct_info {
public:
    // A text owned by the plug-in, or null; "<error-not-found>" means null too.
    virtual const wchar_t* get_text(int32_t group, const wchar_t* key) = 0;

protected:
    ~iproduct_info() = default;
};

inline constexpr wchar_t product_info_object_name[] = L"productinfo";
inline constexpr wchar_t product_info_not_found[] = L"<error-not-found>";

using product_info_lease =
    std::pair<std::unique_ptr<qz::framework::details::iplugin_releaser>, iproduct_info*>;

// The started plug-in and its lookup interface; both null on failure, with
// everything acquired given back. status: the factory's, Init's or Start's
// result, 31 without the lookup interface.
product_info_lease acquire_product_info(const wchar_t* library_path, uint32_t& status) noexcept;

// Up to three names in lookup order; empty when the plug-in is not available.
std::vector<std::wstring> read_desktop_names(const wchar_t* library_path) noexcept;

}  // namespace qz::bus
