/*
 * Maps names to constructors behind a critical section. Callers construct a lock first, since
 * find, insert and erase take none themselves. The map holds bare pointers and deletes no
 * constructor, so an entry has to be erased before its constructor dies.
 */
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
    // With the common part equal the shorter name sorts first: "usb" before "usb2".
    return a.size() < b.size();
}

object_registry::object_registry() noexcept { ::InitializeCriticalSection(&m_section); }

object_registry::~object_registry() { ::DeleteCriticalSection(&m_section); }

object_registry::lock::lock(object_registry& registry) noexcept : m_registry(registry)
{
    ::EnterCriticalSection(&m_registry.m_section);
}

object_registry::lock::~lock() { ::LeaveCriticalSection(&m_registry.m_section); }

IObjectConstructor* object_registry::find(std::wstring_view name) const noexcept
{
    const auto entry = m_constructors.find(name);
    return entry == m_constructors.end() ? nullptr : entry->second;
}

uint32_t object_registry::insert(std::wstring_view name, IObjectConstructor* constructor) noexcept
{
    // Copying the name or adding the node may throw, which would end the process if it left this
    // noexcept function.
    try {
        return m_constructors.emplace(std::wstring(name), constructor).second ? 0 : result::already_registered;
    } catch (...) {
        return result::out_of_memory;
    }
}

void object_registry::erase(std::wstring_view name) noexcept
{
    // Looked up by view, so no string is allocated; an absent name changes nothing.
    const auto entry = m_constructors.find(name);
    if (entry != m_constructors.end()) m_constructors.erase(entry);
}

}  // namespace qz::framework
