#pragma once
// One way to roll back and one way to turn an exception into a result code at
// the module's boundary.
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "qzusbizcomm/result_codes.h"

namespace qz::framework {

// Runs its action when the scope ends, unless dismissed: the one clean-up path
// of an operation that can fail at several steps.
template <class Action>
class [[nodiscard]] scope_guard {
public:
    explicit scope_guard(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : m_action(std::move(action))
    {
    }
    ~scope_guard()
    {
        if (m_armed) m_action();
    }
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;

    // The operation succeeded: nothing is rolled back.
    void dismiss() noexcept { m_armed = false; }

private:
    Action m_action;
    bool m_armed = true;
};

// Inside a catch block only: the code of the exception being handled, 8 when
// it is an allocation failure, otherwise.
inline uint32_t current_exception_code(uint32_t otherwise = result::invalid_data) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return result::out_of_memory;
    } catch (...) {
        return otherwise;
    }
}

// body's result code, or the code of what it threw (current_exception_code).
template <class Body>
uint32_t code_of(Body&& body, uint32_t otherwise = result::invalid_data) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return current_exception_code(otherwise);
    }
}

}  // namespace qz::framework
