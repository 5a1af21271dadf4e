#pragma once
// The client's hold on the bus library it loaded: library, factory object and
// configured application, given back together.
#include <memory>
#include <string>

#include "bus/exported_object.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz::bus {

using exported_quoril = ExportedObject<quoril::iquoril>;

class bus_handle {
public:
    bus_handle() noexcept = default;
    bus_handle(std::unique_ptr<exported_quoril> object, std::string application) noexcept;
    // unconfigure, then the object back and the library freed.
    ~bus_handle() { release(); }
    bus_handle(bus_handle&& other) noexcept;
    // Releases the current content first; other is left empty.
    bus_handle& operator=(bus_handle&& other) noexcept;
    bus_handle(const bus_handle&) = delete;
    bus_handle& operator=(const bus_handle&) = delete;

    bool empty() const noexcept { return !object_; }
    explicit operator bool() const noexcept { return !empty(); }

    // Valid while the handle is filled; null when empty.
    quoril::iquoril* library() const noexcept { return object_ ? object_->interface_ptr : nullptr; }
    const std::string& application() const noexcept { return application_; }

    // get_bus(application) on the library, then its ibus; borrowed, may be null.
    quoril::ibus* get_bus() const noexcept;

    void release() noexcept;

private:
    std::unique_ptr<exported_quoril> object_;
    std::string application_;
};

}  // namespace qz::bus
