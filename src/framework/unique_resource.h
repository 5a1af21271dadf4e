#pragma once
// Owners of what the platform hands out (libraries, kernel handles, local and
// heap memory) and of counted references. Each owner is move-only, never
// throws, and gives back what it holds exactly once.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "framework/win32.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace qz::framework {

// Policy: the handle type, the value that means none, is_none and close. A
// policy may carry state (a table of the platform calls a test replaces). Any
// value that is_none accepts is held as none().
template <class Policy>
class unique_resource {
public:
    using handle = typename Policy::handle;

    unique_resource() noexcept = default;
    explicit unique_resource(handle value, Policy policy = Policy()) noexcept : m_value(adopt(value)), m_policy(policy)
    {
    }
    ~unique_resource() { reset(); }

    unique_resource(unique_resource&& other) noexcept : m_value(other.release()), m_policy(other.m_policy) {}
    unique_resource& operator=(unique_resource&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
            m_policy = other.m_policy;
        }
        return *this;
    }
    unique_resource(const unique_resource&) = delete;
    unique_resource& operator=(const unique_resource&) = delete;

    handle get() const noexcept { return m_value; }
    handle operator->() const noexcept requires std::is_pointer_v<handle> { return m_value; }
    explicit operator bool() const noexcept { return !Policy::is_none(m_value); }

    // Hands the handle over; the owner holds none afterwards.
    handle release() noexcept { return std::exchange(m_value, Policy::none()); }

    // Closes what was held (when it is not none), then holds value.
    void reset(handle value = Policy::none()) noexcept
    {
        const handle previous = std::exchange(m_value, adopt(value));
        if (!Policy::is_none(previous)) m_policy.close(previous);
    }

    // The address for an out-parameter, after what was held is closed.
    handle* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    static handle adopt(handle value) noexcept { return Policy::is_none(value) ? Policy::none() : value; }

    handle m_value = Policy::none();
    [[no_unique_address]] Policy m_policy;
};

namespace close_policy {

struct module {
    using handle = HMODULE;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept { ::FreeLibrary(value); }
};

// Null and INVALID_HANDLE_VALUE both mean none: the platform answers failure with either.
struct kernel_handle {
    using handle = HANDLE;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr || value == INVALID_HANDLE_VALUE; }
    static void close(handle value) noexcept { ::CloseHandle(value); }
};

template <class T>
struct local_memory {
    using handle = T*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept { ::LocalFree(const_cast<std::remove_cv_t<T>*>(value)); }
};

// Memory of the process heap.
template <class T>
struct heap_memory {
    using handle = T*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept { ::HeapFree(::GetProcessHeap(), 0, value); }
};

// One reference to a reference-counted object, given back by its release().
template <class T>
struct intrusive_reference {
    using handle = T*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle value) noexcept { value->release(); }
};

}  // namespace close_policy

using unique_module = unique_resource<close_policy::module>;
using unique_handle = unique_resource<close_policy::kernel_handle>;
template <class T = void>
using unique_local = unique_resource<close_policy::local_memory<T>>;
template <class T = void>
using unique_heap = unique_resource<close_policy::heap_memory<T>>;
// Takes over a reference the holder already owns (it never adds one).
template <class T>
using unique_reference = unique_resource<close_policy::intrusive_reference<T>>;

// A function a library exports, typed; null when it has no export of that name.
template <class Fn>
Fn proc(HMODULE module, const char* name) noexcept
{
    static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>,
                  "an export is looked up as a function pointer");
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

template <class Fn>
Fn proc(const unique_module& module, const char* name) noexcept
{
    return proc<Fn>(module.get(), name);
}

}  // namespace qz::framework
