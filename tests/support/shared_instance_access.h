#pragma once
// What a shared instance keeps to itself, read by tests.
#include <atomic>
#include <cstdint>

#include "framework/shared_instance.h"

namespace qz::framework {

struct shared_instance_access {
    template <class Instance>
    static int32_t holders() noexcept
    {
        return Instance::m_holders.load(std::memory_order_acquire);
    }
};

}  // namespace qz::framework
