#include "bus/bus_handle.h"

#include <utility>

namespace qz::bus {

bus_handle::bus_handle(std::unique_ptr<exported_quoril> object, std::string application) noexcept
    : object_(std::move(object)), application_(std::move(application))
{
}

bus_handle::bus_handle(bus_handle&& other) noexcept
    : object_(std::move(other.object_)), application_(std::move(other.application_))
{
    other.application_.clear();
}

bus_handle& bus_handle::operator=(bus_handle&& other) noexcept
{
    if (this != &other) {
        release();
        object_ = std::move(other.object_);
        application_ = std::move(other.application_);
        other.application_.clear();
    }
    return *this;
}

quoril::ibus* bus_handle::get_bus() const noexcept
{
    quoril::iquoril* const quoril = library();
    if (!quoril) return nullptr;
    IQzBaseInterface* const bus = quoril->get_bus(application_.c_str());
    return bus ? static_cast<quoril::ibus*>(bus->GetInterface(&quoril::IID_ibus)) : nullptr;
}

void bus_handle::release() noexcept
{
    if (object_) {
        if (quoril::iquoril* const quoril = object_->interface_ptr) quoril->unconfigure(application_.c_str());
        object_.reset();  // destroy export, then FreeLibrary
    }
    application_.clear();
}

}  // namespace qz::bus
