#pragma once
// The "usb_immunizer" module of the module service, doing the drive work.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace zorva_testbed {

// Raises a module event: (name with its module prefix, data text).
using raise_event_fn = void (*)(const std::string& name, const std::string& data);

// A response as handed out to the module's caller: NUL-terminated, freed with delete[].
using response_text = std::unique_ptr<char[]>;

// The parts end to end as one response, in one allocation.
response_text joined(std::initializer_list<std::string_view> parts);

// The response to method (without the module prefix) given the request text.
response_text usb_immunizer_answer(std::string_view method, std::string_view request, raise_event_fn raise);

}  // namespace zorva_testbed
