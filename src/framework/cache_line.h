#pragma once
// The one cache-line size the module pads by: x86-64's 64 bytes. (The
// standard's interference size is not given by every compiler the module is
// built with, and GCC warns that it may change between its versions.)
#include <cstddef>

namespace qz::framework {

inline constexpr std::size_t cache_line_size = 64;

}  // namespace qz::framework
