#pragma once
// The lookup interface of the configuration library's "productinfo" plug-in
// (kelvaro.dll). Crosses the library boundary: MSVC-compatible subset.
// Freestanding: only <stdint.h> and the object model.
#include <stdint.h>

#include "qzusbizcomm/interfaces.h"

namespace qz::bus {

// {5666C9D0-9724-666B-6646-08613DC966F6}
inline constexpr interface_id IID_iproduct_info{
    0x5666C9D0, 0x9724, 0x666B, {0x66, 0x46, 0x08, 0x61, 0x3D, 0xC9, 0x66, 0xF6}};

class iproduct_info {
public:
    // A text owned by the plug-in, or null; "<error-not-found>" means null too.
    virtual const wchar_t* get_text(int32_t group, const wchar_t* key) = 0;

protected:
    ~iproduct_info() = default;
};

inline constexpr wchar_t product_info_object_name[] = L"productinfo";
inline constexpr wchar_t product_info_not_found[] = L"<error-not-found>";

}  // namespace qz::bus
