#include "framework/object_registry.h"

#include <algorithm>

#include "qzusbizcomm/result_codes.h"

namespace qz::framework {

bool code_unit_less::operator()(std::wstring_view a, std::wstring_view b) const noexcept
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const auto left = static_cast<uint16_t>(a[i]);
        const auto right = static_cast<uint16_t>(b[i]);
        if (left != right) return left < right;
    }
    return a.size() < b.size();
}

object_registry::object_registry() noexcept { ::InitializeCriticalSection(&section_); }

object_registry::~object_registry() { ::DeleteCriticalSection(&section_); }

object_registry::lock::lock(object_registry& registry) noexcept : registry_(registry)
{
    ::EnterCriticalSection(&registry_.section_);
}

object_registry::lock::~lock() { ::LeaveCriticalSection(&registry_.section_); }

IObjectConstructor* object_registry::find(std::wstring_view name) const noexcept
{
    const auto entry = constructors_.find(name);
    return entry == constructors_.end() ? nullptr : entry->second;
}

uint32_t object_registry::insert(std::wstring_view name, IObjectConstructor* constructor) noexcept
{
    try {
        return constructors_.emplace(std::wstring(name), constructor).second ? 0 : result::already_registered;
    } catch (...) {
        return result::out_of_memory;
    }
}

void object_registry::erase(std::wstring_view name) noexcept
{
    const auto entry = constructors_.find(name);
    if (entry != constructors_.end()) constructors_.erase(entry);
}

}  // namespace qz::framework
