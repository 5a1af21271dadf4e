// The bus library's walk over the configuration object (ibus_config3) for
// arbitrary settings and desktop names, with indexes the library may pass.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bus/bus_config.h"

namespace {

// Every text handed out must be readable to its end while the object lives.
size_t touch(const char* text) { return text ? std::strlen(text) : 0; }
size_t touch(const wchar_t* text) { return text ? std::wcslen(text) : 0; }

// Draws each part of the settings from the fuzz input in a fixed order, so reordering the draws
// changes what a saved input means. Once the input runs out, the provider hands back empty
// strings, false and the lower bound of a range, so an input of any size gives complete settings.
qz::bus::bus_settings make_settings(FuzzedDataProvider& input)
{
    qz::bus::bus_settings settings;
    settings.app = input.ConsumeRandomLengthString(64);
    settings.first_switch = input.ConsumeBool();
    settings.second_switch = input.ConsumeBool();
    for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i)
        settings.channels.push_back(input.ConsumeRandomLengthString(64));
    for (int e = input.ConsumeIntegralInRange(0, 6); e > 0; --e) {
        qz::bus::bus_endpoint endpoint;
        endpoint.name = input.ConsumeRandomLengthString(128);
        if (input.ConsumeBool()) endpoint.parameter = input.ConsumeIntegral<int32_t>();
        else endpoint.parameter = input.ConsumeRandomLengthString(32);
        const int count = input.ConsumeIntegralInRange(0, 5);
        // An endpoint carries one of the two list types, not both. A count of 0 still picks a
        // type, so empty lists of either kind occur too.
        if (input.ConsumeBool()) {
            std::vector<qz::bus::endpoint_channel> list;
            for (int c = 0; c < count; ++c)
                list.push_back({input.ConsumeRandomLengthString(64), input.ConsumeIntegral<int32_t>()});
            endpoint.channel_list = std::move(list);
        } else {
            std::vector<qz::bus::owned_endpoint_channel> list;
            for (int c = 0; c < count; ++c)
                list.push_back({input.ConsumeRandomLengthString(64), input.ConsumeIntegral<int32_t>(),
                                input.ConsumeRandomLengthString(32)});
            endpoint.channel_list = std::move(list);
        }
        settings.endpoints.push_back(std::move(endpoint));
    }
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const qz::bus::bus_settings settings = make_settings(input);
    std::vector<std::wstring> desktops;
    for (int d = input.ConsumeIntegralInRange(0, 4); d > 0; --d) {
        const std::string bytes = input.ConsumeRandomLengthString(32);
        // Each byte is widened to one wchar_t without decoding. A zero byte stays in the name, and
        // wcslen stops there: the bytes 'a', 0, 'b' read as a text of length 1.
        desktops.emplace_back(bytes.begin(), bytes.end());
    }
    quoril::bus_config object(settings, std::move(desktops));
    auto* const config = static_cast<quoril::ibus_config3*>(object.GetInterface(&quoril::IID_ibus_config3));
    // Both ids must lead to the same address: GetInterface returns a void pointer, and the cast
    // above holds only if that address is an ibus_config3.
    if (!config || config != object.GetInterface(&quoril::IID_ibus_config)) __builtin_trap();

    // Sums what the walks read; the return value depends on it, so the lengths taken by touch stay
    // in use.
    size_t total = 0;
    total += config->get_first_switch() + config->get_second_switch();
    // From 0, or from wherever the library says, to the end; null out-parameters allowed.
    const uint64_t start = input.ConsumeBool() ? 0 : input.ConsumeIntegral<uint64_t>();
    const bool with_outputs = input.ConsumeBool();
    // One counter runs through the four walks, so the limits 256, 512, 768 and 1024 are running
    // totals: a first walk that ends after 3 channels leaves 509 steps for the second. The
    // settings hold at most 8 channels and 6 times 5 endpoint channels, so a walk that steps
    // through them once from 0 stays far below its limit.
    size_t steps = 0;
    for (uint64_t i = start; steps < 256; ++steps) {
        const char* name = nullptr;
        const uint64_t before = i;
        if (!config->next_channel(&i, with_outputs ? &name : nullptr)) {
            if (i != before) __builtin_trap();  // the end changes nothing
            break;
        }
        if (i != before + 1) __builtin_trap();
        total += touch(name);
    }
    for (uint64_t i = start; steps < 512; ++steps) {
        const char *channel = nullptr, *endpoint = nullptr;
        int32_t kind = 0;
        quoril::config_value parameter{};
        if (!config->next_endpoint_channel(&i, &channel, &endpoint, with_outputs ? &kind : nullptr,
                                           with_outputs ? &parameter : nullptr))
            break;
        total += touch(channel) + touch(endpoint) + static_cast<size_t>(kind);
        // The tag says which member of value is set, so text is followed only under text_tag;
        // without outputs, parameter was not passed at all.
        if (with_outputs && parameter.tag == quoril::config_value::text_tag) total += touch(parameter.value.text);
    }
    for (uint64_t i = start; steps < 768; ++steps) {
        const char *channel = nullptr, *endpoint = nullptr, *target = nullptr, *owner = nullptr;
        int32_t kind = 0;
        quoril::config_value parameter{};
        // Unlike the two walks above, this one passes every out-parameter whatever with_outputs
        // says.
        if (!config->next_owned_endpoint_channel(&i, &channel, &endpoint, &kind, &parameter, &target, &owner)) break;
        total += touch(channel) + touch(endpoint) + touch(target) + touch(owner);
        if (parameter.tag == quoril::config_value::text_tag) total += touch(parameter.value.text);
    }
    for (uint64_t i = start; steps < 1024; ++steps) {
        const wchar_t* name = nullptr;
        if (!config->next_desktop(&i, &name)) break;
        total += touch(name);
    }
    config->next_channel(nullptr, nullptr);  // a null index is refused, not followed
    return total == SIZE_MAX ? 1 : 0;
}
