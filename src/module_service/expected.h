/*
 * Holds the outcome of a call in a two-slot variant, with index 0 for the value and index 1 for
 * the error. A success converts straight from the value; a failure is returned through
 * make_unexpected, whose wrapper converts into an expected with a matching error type. Callers ask
 * has_value() before reading either side.
 */
#pragma once
// A value or an error, and which of the two is held.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace stdext {

// Thrown when the side that is not held is read.
class bad_expected_access : public std::exception {
public:
    const char* what() const noexcept override;
};

template <class E>
class unexpected {
public:
    explicit unexpected(E error) noexcept(std::is_nothrow_move_constructible_v<E>) : m_error(std::move(error)) {}
    E& error() & noexcept { return m_error; }
    E&& error() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

template <class E>
unexpected<std::decay_t<E>> make_unexpected(E&& error)
{
    return unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class expected {
public:
    // Both constructors pick the slot by index, so T and E may be the same type and still be told
    // apart.
    expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    expected(unexpected<G> error) : m_state(std::in_place_index<1>, std::move(error).error())
    {
    }

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() &
    {
        if (!has_value()) throw bad_expected_access();
        return *std::get_if<0>(&m_state);
    }
    const T& value() const&
    {
        if (!has_value()) throw bad_expected_access();
        return *std::get_if<0>(&m_state);
    }
    E& error() &
    {
        if (has_value()) throw bad_expected_access();
        return *std::get_if<1>(&m_state);
    }
    const E& error() const&
    {
        if (has_value()) throw bad_expected_access();
        return *std::get_if<1>(&m_state);
    }

    // These check as value() does: inside a noexcept function, an uncaught throw from here ends
    // the process.
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> m_state;
};

}  // namespace stdext
