#pragma once
// A testbed library held loaded by a test, and its test exports found by name.
#include <string>
#include <vector>

#include "framework/unique_resource.h"

namespace testbed {

class loaded_library {
public:
    explicit loaded_library(const wchar_t* path) noexcept : module_(::LoadLibraryW(path)) {}
    loaded_library(const loaded_library&) = delete;
    loaded_library& operator=(const loaded_library&) = delete;

    HMODULE module() const noexcept { return module_.get(); }

protected:
    template <class Fn>
    Fn resolve(const char* name) const noexcept
    {
        return qz::framework::proc<Fn>(module_, name);
    }

    // A line visitor collecting into the std::vector<std::string> behind context.
    // It runs inside the library: nothing may escape it.
    static void collect(const char* line, void* context) noexcept
    {
        try {
            static_cast<std::vector<std::string>*>(context)->emplace_back(line);
        } catch (...) {
        }
    }

    qz::framework::unique_module module_;
};

}  // namespace testbed
