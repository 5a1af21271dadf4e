#pragma once
// The "usb_immunizer" module of the module service, doing the drive work.
#include <functional>
#include <string>

namespace zorva_testbed {

// Raises a module event: (name with its module prefix, data text).
using raise_event_fn = std::function<void(const std::string&, const std::string&)>;

// The response text to method (without the module prefix) given the request text.
std::string usb_immunizer_answer(const std::string& method, const std::string& request, const raise_event_fn& raise);

}  // namespace zorva_testbed
