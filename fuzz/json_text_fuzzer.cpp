// The module client's directly written JSON strings against the JSON library's
// dump of the same bytes: the same text, or refused by both.
#include <cstddef>
#include <cstdint>
#include <string>

#include "module_service/json_text.h"
#include "module_service/module_specific_zorva_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string dumped;
    bool refused = false;
    try {
        dumped = zorva::json(text).dump(-1, ' ', false, zorva::json::error_handler_t::strict);
    } catch (const zorva::json::type_error&) {
        refused = true;
    }
    zorva::json_text written;
    const bool ok = zorva::write_json_string(written, text);
    if (ok == refused) __builtin_trap();
    if (ok && written.view() != dumped) __builtin_trap();
    return 0;
}
