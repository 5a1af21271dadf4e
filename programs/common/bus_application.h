#pragma once
// A program's own application on the testbed bus (quoril.dll beside the
// executable), configured with the drive-action channel while it lives. It
// ends in the order the bus needs: unconfigured, the bus object given back,
// the bus's delivery threads ended, then the library freed.
#include <cstdint>
#include <utility>

#include "agent_bus_config.h"
#include "factory_owners.h"
#include "framework/unique_resource.h"
#include "host_common.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz_host {

class bus_application {
public:
    // name: the application, a literal.
    explicit bus_application(const char* name)
        : bus_((exe_directory() + L"quoril.dll").c_str(), L"quoril", qz::IID_IQzBaseInterface, &quoril::IID_iquoril),
          name_(name)
    {
        configured_ = bus_ && bus_->configure(name_, &config_) != 0;
    }
    ~bus_application() { end(); }
    bus_application(const bus_application&) = delete;
    bus_application& operator=(const bus_application&) = delete;

    // 0 once the bus object was made, otherwise why not (factory_object's status).
    uint32_t status() const noexcept { return bus_.status(); }
    bool configured() const noexcept { return configured_; }
    const agent_bus_config& config() const noexcept { return config_; }

    // The endpoint of the application's own bus; null unless it is configured.
    quoril::ibus_endpoint* endpoint() const noexcept
    {
        IQzBaseInterface* const found = configured_ ? bus_->get_bus(name_) : nullptr;
        auto* const bus = found ? static_cast<quoril::ibus*>(found->GetInterface(&quoril::IID_ibus)) : nullptr;
        return bus ? bus->get_endpoint() : nullptr;
    }

    // Off the bus: its routes end, so no peer waits on its pipes any more.
    void unconfigure() noexcept
    {
        if (std::exchange(configured_, false)) bus_->unconfigure(name_);
    }

    // Unconfigured, the object given back and the delivery threads ended, so
    // that none is cut off at the process's exit while it holds a lock that
    // the library's unloading needs. The library is freed with the owner.
    void end() noexcept
    {
        if (!bus_.object()) return;  // ended already, or never made
        unconfigure();
        bus_.give_back_object();
        if (const auto quiesce = qz::framework::proc<void (*)()>(bus_.module(), "QuorilTestbedQuiesce")) quiesce();
    }

private:
    testbed::factory_object<quoril::iquoril> bus_;
    const char* const name_;
    agent_bus_config config_;
    bool configured_ = false;
};

}  // namespace qz_host
