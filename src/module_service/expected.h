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
    explicit unexpected(E error) noexcept(std::is_nothrow_move_constructible_v<E>) : error_(std::move(error)) {}
    E& error() & noexcept { return error_; }
    E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

template <class E>
unexpected<std::decay_t<E>> make_unexpected(E&& error)
{
    return unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class expected {
public:
    expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    expected(unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error())
    {
    }

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() &
    {
        if (!has_value()) throw bad_expected_access();
        return *std::get_if<0>(&state_);
    }
    const T& value() const&
    {
        if (!has_value()) throw bad_expected_access();
        return *std::get_if<0>(&state_);
    }
    E& error() &
    {
        if (has_value()) throw bad_expected_access();
        return *std::get_if<1>(&state_);
    }
    const E& error() const&
    {
        if (has_value()) throw bad_expected_access();
        return *std::get_if<1>(&state_);
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> state_;
};

}  // namespace stdext
