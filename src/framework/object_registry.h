#pragma once
// The process-wide map from object names to their constructors.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/object_constructor.h"
#include "framework/shared_instance.h"
#include "framework/win32.h"

namespace qz::framework {

// Names compare exactly, as sequences of unsigned 16-bit code units.
struct code_unit_less {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const noexcept;
};

class object_registry {
public:
    object_registry() noexcept;
    ~object_registry();
    object_registry(const object_registry&) = delete;
    object_registry& operator=(const object_registry&) = delete;

    // Holds the registry's critical section for one scope.
    class lock {
    public:
        explicit lock(object_registry& registry) noexcept;
        ~lock();
        lock(const lock&) = delete;
        lock& operator=(const lock&) = delete;

    private:
        object_registry& m_registry;
    };

    // The following run with the lock held.
    IObjectConstructor* find(std::wstring_view name) const noexcept;
    // 0, or 183 when the name is already registered (the entry stays), or 8.
    uint32_t insert(std::wstring_view name, IObjectConstructor* constructor) noexcept;
    void erase(std::wstring_view name) noexcept;

private:
    CRITICAL_SECTION m_section;
    std::map<std::wstring, IObjectConstructor*, code_unit_less> m_constructors;
};

using registry_ref = instance_ref<object_registry>;

}  // namespace qz::framework
