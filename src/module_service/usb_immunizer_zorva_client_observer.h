#pragma once
// What the USB immunizer module client reports to the proxy. Called on the
// module-service plug-in's callback thread.
#include <optional>

#include "module_service/drive_record.h"

namespace zorva {

class usb_immunizer_zorva_client_observer {
public:
    // path is set and immunized is true; removable is unset.
    virtual void on_drive_immunized(const drive_record& drive) = 0;
    // The state of the auto-run feature after the event.
    virtual void on_autorun_feature_disabled(const std::optional<bool>& enabled) = 0;

protected:
    ~usb_immunizer_zorva_client_observer() = default;
};

}  // namespace zorva
