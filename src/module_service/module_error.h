#pragma once
// The error of a module call: a number, always in the win_error category (also
// when it is the module service's own), and a text.
#include <cstdint>
#include <string>
#include <system_error>

#include "diagnostics/win_error_category.h"

namespace zorva {

struct module_error {
    std::error_code code;
    std::string message;

    static module_error make(int32_t number, std::string text)
    {
        return {winapi::details::make_win_error(static_cast<unsigned long>(static_cast<uint32_t>(number))),
                std::move(text)};
    }
};

}  // namespace zorva
