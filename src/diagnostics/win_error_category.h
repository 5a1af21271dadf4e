#pragma once
// Windows error numbers as std::error_code values, with the system's texts.
#include <string>
#include <system_error>

namespace winapi::details {

class win_error_category final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

// The one instance: codes are of this category exactly when they refer to it.
const win_error_category& win_error() noexcept;

inline std::error_code make_win_error(unsigned long code) noexcept { return {static_cast<int>(code), win_error()}; }

}  // namespace winapi::details
