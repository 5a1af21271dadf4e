/*
 * Looks up one member of a JSON object and returns it only when it already has the wanted JSON
 * type. Both specialisations hand a type test to one shared reader, which gives back the value or
 * a coded error whose text names the key.
 */
#include "module_service/required_property.h"

#include <new>

#include "qzusbizcomm/result_codes.h"

namespace zorva {

namespace {

using qz::result::not_found;
using qz::result::out_of_memory;
using qz::result::wrong_type;

// The member of the exact type, or the error that tells why there is none.
template <class T, class IsType>
stdext::expected<T, module_error> read_member(const nlohmann::json& value, const std::string& key,
                                              IsType is_type) noexcept
{
    // The function is noexcept, so an exception leaving it would end the process; copying a string
    // value or building a message may allocate.
    try {
        if (value.is_object()) {
            const auto member = value.find(key);
            if (member != value.end()) {
                // The type is tested before get, which throws on a mismatch: that would end in the
                // catch below as out_of_memory. Reading {"removable": 1} as bool gives wrong_type
                // instead.
                if (is_type(*member)) return member->template get<T>();
                return stdext::make_unexpected(
                    module_error::make(wrong_type, "The " + key + " property doesn't have the expected value type."));
            }
        }
        return stdext::make_unexpected(module_error::make(not_found, "Missing the " + key + " property."));
    } catch (...) {
        // Only an allocation can fail here; the number still tells the caller.
        return stdext::make_unexpected(module_error{winapi::details::make_win_error(out_of_memory), {}});
    }
}

}  // namespace

template <>
stdext::expected<bool, module_error> get_required_property<bool>(const nlohmann::json& value,
                                                                 const std::string& key) noexcept
{
    return read_member<bool>(value, key, [](const nlohmann::json& member) { return member.is_boolean(); });
}

template <>
stdext::expected<std::string, module_error> get_required_property<std::string>(const nlohmann::json& value,
                                                                               const std::string& key) noexcept
{
    return read_member<std::string>(value, key, [](const nlohmann::json& member) { return member.is_string(); });
}

}  // namespace zorva
