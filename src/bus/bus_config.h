#pragma once
// The configuration object handed to the bus library's configure: the
// settings and the desktop names, enumerated through ibus_config3.
#include <string>
#include <vector>

#include "bus/bus_settings.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace quoril {

class bus_config final : public ibus_config3 {
public:
    // settings are borrowed and must outlive the object.
    bus_config(const qz::bus::bus_settings& settings, std::vector<std::wstring> desktops) noexcept;
    ~bus_config() = default;
    bus_config(const bus_config&) = delete;
    bus_config& operator=(const bus_config&) = delete;

    void* GetInterface(const qz::interface_id* iid) noexcept override;
    bool get_first_switch() noexcept override;
    bool next_channel(uint64_t* index, const char** name) noexcept override;
    bool next_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                               config_value* parameter) noexcept override;
    bool next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                     config_value* parameter, const char** target_channel,
                                     const char** owner) noexcept override;
    bool next_desktop(uint64_t* index, const wchar_t** name) noexcept override;
    bool get_second_switch() noexcept override;

private:
    const qz::bus::bus_settings* m_settings;
    std::vector<std::wstring> m_desktops;
};

}  // namespace quoril
