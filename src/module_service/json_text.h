#pragma once
// Request texts written directly in the compact form the JSON library dumps
// (UTF-8 as it is, the library's escapes), with no document built to dump them.
#include <string_view>

#include "framework/inline_text.h"

namespace zorva {

// Room for a request about any drive path of usual length.
using json_text = qz::framework::inline_text<char, 256>;

// text as a JSON string, quotes included, as the library writes it; false when
// text is not well-formed UTF-8, which the library refuses too (out is then partly written).
bool write_json_string(json_text& out, std::string_view text);

}  // namespace zorva
