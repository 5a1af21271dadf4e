// Events from the module-service plug-in with arbitrary names and data: the
// first byte picks a prefix ("usb_immunizer.", "zorva." or none), the bytes up
// to the first NUL finish the name, the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "scripted_module_service.h"

namespace {

struct observer final : zorva::usb_immunizer_zorva_client_observer {
    // An empty path is sent too (a path that does not convert becomes one).
    void on_drive_immunized(const zorva::drive_record& drive) override
    {
        if (drive.immunized != std::optional<bool>(true) || drive.removable) __builtin_trap();
    }
    void on_autorun_feature_disabled(const std::optional<bool>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qz_fuzz::scripted_module_service service;
    static observer watcher;
    static zorva::usb_immunizer_zorva_client* const client = [] {
        auto* const made = new zorva::usb_immunizer_zorva_client();
        if (made->init(&service, &watcher) != 0) __builtin_trap();
        return made;
    }();
    (void)client;
    if (size == 0) return 0;
    static const char* const prefixes[] = {"usb_immunizer.", "zorva.", ""};
    const char* const rest = reinterpret_cast<const char*>(data) + 1;
    const size_t rest_size = size - 1;
    const void* const nul = std::memchr(rest, 0, rest_size);
    const size_t name_size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - rest) : rest_size;
    const std::string name = prefixes[data[0] % 3] + std::string(rest, name_size);
    const std::string text = nul ? std::string(rest + name_size + 1, rest_size - name_size - 1) : std::string();
    service.raise(name.c_str(), text.c_str());
    return 0;
}
