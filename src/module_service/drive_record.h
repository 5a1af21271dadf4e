#pragma once
// A drive as the proxy and the USB immunizer module client exchange it.
#include <optional>
#include <string>

namespace zorva {

struct drive_record {
    std::wstring path;              // as the user side named it
    std::optional<bool> removable;  // unset until the module reports it
    std::optional<bool> immunized;  // likewise
};

}  // namespace zorva
