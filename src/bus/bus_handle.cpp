/*
 * Takes down a configured bus and looks up the bus of its application.
 */
#include "bus/bus_handle.h"

namespace qz::bus {

void close_policy::configured_bus::close(handle value) noexcept
{
    // Must precede the delete, which destroys both the object called here and the application
    // string passed to it.
    if (quoril::iquoril* const quoril = value->bus.interface_ptr) quoril->unconfigure(value->application.c_str());
    delete value;  // destroy export, then FreeLibrary
}

quoril::ibus* bus_handle::get_bus() const noexcept
{
    quoril::iquoril* const quoril = library();
    if (!quoril) return nullptr;
    IQzBaseInterface* const bus = quoril->get_bus(m_loaded->application.c_str());
    return bus ? static_cast<quoril::ibus*>(bus->GetInterface(&quoril::IID_ibus)) : nullptr;
}

}  // namespace qz::bus
