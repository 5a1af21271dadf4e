#pragma once
// What the library was asked, in order.
#include <string>

namespace quoril_testbed {

// Kept for the capture exports, and handed to quoril_testbed_observe when the
// host executable exports it (that survives the library's unloading).
void log_call(const char* what, const std::string& detail) noexcept;
// Whether anybody takes the calls: a detail that costs is built only then.
bool calls_wanted() noexcept;

}  // namespace quoril_testbed
