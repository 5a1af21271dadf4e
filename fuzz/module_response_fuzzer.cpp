// The module client's reading of a module-service answer: the first byte picks
// the call, the rest is the response text handed back by execute_sync.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scripted_module_service.h"

namespace {

struct observer final : zorva::usb_immunizer_zorva_client_observer {
    void on_drive_immunized(const zorva::drive_record&) override {}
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
        service.connect_module();
        return made;
    }();
    if (size == 0) return 0;
    const std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);  // NUL-terminated copy
    service.answer(0, response.c_str());
    switch (data[0] % 4) {
    case 0: {
        zorva::drive_record drive{L"E:\\", {}, {}};
        const uint32_t result = client->get_drive_info(drive);
        if (result == 0 && (!drive.removable || !drive.immunized)) __builtin_trap();  // success means both read
        if (result != 0 && (drive.removable || drive.immunized)) __builtin_trap();    // failure writes nothing
        break;
    }
    case 1: client->immunize_drive(zorva::drive_record{L"E:\\", {}, {}}); break;
    case 2: {
        std::optional<bool> enabled;
        const uint32_t result = client->get_autorun_feature_info(enabled);
        if ((result == 0) != enabled.has_value()) __builtin_trap();
        break;
    }
    default: {
        // The generic client's own result for a call the service answered.
        const zorva::module_result answer = zorva::module_specific_zorva_client::decode_response(
            zorva::module_specific_zorva_client::parse_strict(response.c_str()));
        if (!answer && answer.error().code.value() == 0) __builtin_trap();  // a failure never reads as success
        break;
    }
    }
    return 0;
}
