#pragma once
// 16-byte interface identifiers laid out as a Windows GUID.
// Freestanding on purpose: hosts built with another compiler include it unchanged.
#include <stdint.h>

namespace qz {

struct interface_id {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(interface_id) == 16, "an interface identifier is 16 bytes");

// Compared over all 16 bytes.
constexpr bool same_id(const interface_id& a, const interface_id& b) noexcept
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

}  // namespace qz
