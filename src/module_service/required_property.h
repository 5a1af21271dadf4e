#pragma once
// Reading a member of a module's answer that must be there with its exact JSON type.
#include <string>

#include <nlohmann/json.hpp>

#include "module_service/expected.h"
#include "module_service/module_error.h"

namespace zorva {

// 604 when the member has another JSON type (numbers are no booleans), 1168
// when it is missing or the value is no object. Specialised for bool and std::string.
template <class T>
stdext::expected<T, module_error> get_required_property(const nlohmann::json& value, const std::string& key) noexcept;

template <>
stdext::expected<bool, module_error> get_required_property<bool>(const nlohmann::json& value,
                                                                 const std::string& key) noexcept;
template <>
stdext::expected<std::string, module_error> get_required_property<std::string>(const nlohmann::json& value,
                                                                               const std::string& key) noexcept;

}  // namespace zorva
