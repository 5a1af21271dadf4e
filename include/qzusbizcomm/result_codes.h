#pragma once
// The Windows error numbers this module answers with, by what they mean here.
// Codes that come from a peer are passed on unchanged and have no name.
#include <stdint.h>

namespace qz::result {

inline constexpr uint32_t out_of_memory = 8;
inline constexpr uint32_t not_an_object = 11;  // a module's answer whose data is no object
inline constexpr uint32_t invalid_data = 13;   // an answer without the expected data
// A message or service instance that cannot be created; also a module path
// without a folder and a plug-in without its lookup interface.
inline constexpr uint32_t not_creatable = 31;
inline constexpr uint32_t bad_argument = 87;
inline constexpr uint32_t already_registered = 183;  // an object name
inline constexpr uint32_t reply_incomplete = 595;    // a reply without the expected keys
inline constexpr uint32_t wrong_type = 604;          // a property of another type
inline constexpr uint32_t not_found = 1168;          // a name, interface, bus or channel
inline constexpr uint32_t bus_unavailable = 1201;    // the client's bus or channel cannot be set up
inline constexpr uint32_t not_sent = 1236;           // a request cannot be sent
inline constexpr uint32_t not_connected = 2250;      // the module is not connected
inline constexpr uint32_t no_function_table = 4305;

}  // namespace qz::result
