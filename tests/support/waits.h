#pragma once
// How long a test waits for an event before it fails: far longer than any step
// takes on a loaded machine, so that only a fault runs into it.
#include <chrono>
#include <cstdint>

namespace qz::testing {

inline constexpr uint32_t generous_ms = 30000;
inline constexpr std::chrono::milliseconds generous{generous_ms};

}  // namespace qz::testing
