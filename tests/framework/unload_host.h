#pragma once
// What unload_host answers with (shared with the tests that run it).
#include <cstdint>

namespace qz::testing::unload_host {

inline constexpr uint32_t exit_code = 23;   // the host's own, when it exits with live objects
inline constexpr uint32_t fault_code = 70;  // a fault, in the module's detach or anywhere
inline constexpr uint32_t wait_ms = 30000;  // every wait of the host

}  // namespace qz::testing::unload_host
