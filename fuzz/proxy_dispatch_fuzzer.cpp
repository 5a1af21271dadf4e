// The proxy object's dispatch of an arbitrary bus message through its handlers,
// against the scripted module service: typed keys and values, the service's
// status and answer all come from the fuzzer's bytes. The bus is the fake
// quoril.dll beside the target, whose subscriber's handler runs right here.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_bus/fake_message.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/exports.h"
#include "scripted_module_service.h"

namespace {

using quoril::message_handler;
using fuzz_bus_handler_fn = void (*)(message_handler* fn, void** context);

// Filled by FuzzBusHandler through two out pointers; the context has to go back with the handler's
// call.
struct dispatch {
    message_handler handler = nullptr;
    void* context = nullptr;
};

// Spelled as in qz::drive_action_channel::key; random bytes would seldom form one of these words.
const char* const keys[] = {"module", "method", "version", "path", "error", "removable", "immunized", "enabled"};
const char* const methods[] = {"get_drive_info", "immunize_drive", "get_autorun_feature_info",
                               "disable_autorun_feature"};

// Runs once per process and traps on a failed step, since without a handler no input can be
// dispatched. The handler is fetched only after Init and the connection, and the object is not
// given back, so it stays alive for later inputs.
dispatch start_proxy(qz_fuzz::scripted_module_service& service)
{
    const HMODULE bus = ::LoadLibraryW(L"quoril.dll");  // kept loaded: the proxy borrows its objects
    const auto handler_of = bus ? qz::framework::proc<fuzz_bus_handler_fn>(bus, "FuzzBusHandler") : nullptr;
    void* object = nullptr;
    if (!handler_of || QzCreateObject(L"usb_immunizer_proxy", &qz::IID_IServPlugin, &object) != 0) __builtin_trap();
    // Init takes a void pointer, so the cast to ServMain must come first: it fixes which base's
    // address is passed.
    if (static_cast<IServPlugin*>(object)->Init(static_cast<ServMain*>(&service)) != 0) __builtin_trap();
    service.connect_module();
    dispatch found;
    handler_of(&found.handler, &found.context);
    if (!found.handler) __builtin_trap();
    return found;
}

// count must be at least 1, since count - 1 would wrap at 0. Random text may be empty or hold a
// zero byte, where the callers' c_str() ends it.
std::string text(FuzzedDataProvider& input, const char* const* dictionary, size_t count)
{
    if (input.ConsumeBool()) return dictionary[input.ConsumeIntegralInRange<size_t>(0, count - 1)];
    return input.ConsumeRandomLengthString(48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qz_fuzz::scripted_module_service service;
    static const dispatch proxy = start_proxy(service);

    FuzzedDataProvider input(data, size);
    const int32_t status = input.ConsumeBool() ? 0 : input.ConsumeIntegral<int32_t>();
    const std::string answer = input.ConsumeRandomLengthString(256);
    // The pointer stays valid through the handler call below, as answer lives to the end of the
    // function.
    service.answer(status, input.ConsumeBool() ? answer.c_str() : nullptr);

    const qz::framework::unique_reference<qz_fuzz::fake_message> request(qz_fuzz::fake_message::make());
    if (!request) return 0;
    // A key may come up twice; by imessage's contract the later value replaces the earlier one,
    // whatever its type.
    for (int count = input.ConsumeIntegralInRange(0, 10); count > 0; --count) {
        const std::string key = text(input, keys, std::size(keys));
        switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: request->set_integer(key.c_str(), input.ConsumeBool() ? 1 : input.ConsumeIntegral<int64_t>()); break;
        case 1: request->set_string(key.c_str(), text(input, methods, std::size(methods)).c_str()); break;
        default: {
            const std::string bytes = input.ConsumeRandomLengthString(32);
            std::wstring wide;
            // Pairs bytes low first: 0x41 0x00 gives 0x0041, and an odd last byte is dropped.
            // Without the uint8_t casts a byte from 0x80 up could sign-extend into the high half.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                wide +=
                    static_cast<wchar_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
            request->set_wstring(key.c_str(), wide.c_str());
        }
        }
    }
    proxy.handler(request.get(), proxy.context);
    // A reply always says how the request went.
    if (quoril::imessage* const reply = request->answer())
        if (!reply->has_key("error", quoril::value_type::integer)) __builtin_trap();
    return 0;
}
