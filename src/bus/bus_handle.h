#pragma once
// The client's hold on the bus library it loaded: library, factory object and
// configured application, given back together.
#include <string>
#include <string_view>

#include "bus/exported_object.h"
#include "framework/unique_resource.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz::bus {

using exported_quoril = ExportedObject<quoril::iquoril>;

// What load_bus filled: the bus object with its library, and the application
// configured on it.
struct configured_bus {
    exported_quoril bus;
    std::string application;
};

namespace close_policy {
// The application unconfigured, then the object given back and the library freed.
struct configured_bus {
    using handle = bus::configured_bus*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept;
};
}  // namespace close_policy

// Empty, or filled by load_bus until reset or replaced (a replacement gives
// the old content back first).
class bus_handle {
public:
    bus_handle() noexcept = default;
    explicit bus_handle(configured_bus* loaded) noexcept : m_loaded(loaded) {}

    bool empty() const noexcept { return !m_loaded; }
    explicit operator bool() const noexcept { return !empty(); }

    // Valid while the handle is filled; null when empty.
    quoril::iquoril* library() const noexcept { return m_loaded ? m_loaded->bus.interface_ptr : nullptr; }
    // Empty when the handle is.
    std::string_view application() const noexcept
    {
        return m_loaded ? std::string_view(m_loaded->application) : std::string_view();
    }

    // get_bus(application) on the library, then its ibus; borrowed, may be null.
    quoril::ibus* get_bus() const noexcept;

    void reset() noexcept { m_loaded.reset(); }

private:
    framework::unique_resource<close_policy::configured_bus> m_loaded;
};

}  // namespace qz::bus
