#pragma once
// Owners of what the platform hands out (libraries, kernel handles, local and
// heap memory) and of objects made by another library's factory. Each owner is
// move-only, never throws, and gives back what it holds exactly once.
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
    explicit unique_resource(handle value, Policy policy = Policy()) noexcept : value_(adopt(value)), policy_(policy) {}
    ~unique_resource() { reset(); }

    unique_resource(unique_resource&& other) noexcept : value_(other.release()), policy_(other.policy_) {}
    unique_resource& operator=(unique_resource&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
            policy_ = other.policy_;
        }
        return *this;
    }
    unique_resource(const unique_resource&) = delete;
    unique_resource& operator=(const unique_resource&) = delete;

    handle get() const noexcept { return value_; }
    handle operator->() const noexcept requires std::is_pointer_v<handle> { return value_; }
    explicit operator bool() const noexcept { return !Policy::is_none(value_); }

    // Hands the handle over; the owner holds none afterwards.
    handle release() noexcept { return std::exchange(value_, Policy::none()); }

    // Closes what was held (when it is not none), then holds value.
    void reset(handle value = Policy::none()) noexcept
    {
        const handle previous = std::exchange(value_, adopt(value));
        if (!Policy::is_none(previous)) policy_.close(previous);
    }

    // The address for an out-parameter, after what was held is closed.
    handle* put() noexcept
    {
        reset();
        return &value_;
    }

private:
    static handle adopt(handle value) noexcept { return Policy::is_none(value) ? Policy::none() : value; }

    handle value_ = Policy::none();
    [[no_unique_address]] Policy policy_;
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

// A unique_reference that can be copied: each copy takes a reference of its
// own (add_ref), for holders that must be copyable, such as what a
// std::function carries.
template <class T>
class counted_reference {
public:
    counted_reference() noexcept = default;
    explicit counted_reference(unique_reference<T> owned) noexcept : owned_(std::move(owned)) {}

    counted_reference(const counted_reference& other) noexcept : owned_(shared(other.get())) {}
    counted_reference& operator=(const counted_reference& other) noexcept
    {
        owned_.reset(shared(other.get()));  // taken before the old one goes: safe on itself
        return *this;
    }
    counted_reference(counted_reference&&) noexcept = default;
    counted_reference& operator=(counted_reference&&) noexcept = default;

    T* get() const noexcept { return owned_.get(); }
    T* operator->() const noexcept { return owned_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(owned_); }
    void reset() noexcept { owned_.reset(); }

private:
    static T* shared(T* value) noexcept
    {
        if (value) value->add_ref();
        return value;
    }

    unique_reference<T> owned_;
};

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

// An object made by another library's factory, held with that library. Made
// in this order: load the library, QzCreateObject (name, iid), and, when a
// query follows, GetInterface (query) on the object made (which must then be
// an IQzBaseInterface). Given back in this order: QzDestroyObject (name, the
// pointer QzCreateObject gave), then the library is freed.
template <class Interface>
class factory_object {
public:
    factory_object() noexcept = default;
    // name must outlive the owner (a literal). Empty when a step fails, with
    // what was acquired given back; status() tells the last error of a failed
    // load or export lookup, the factory's code, or 1168.
    factory_object(const wchar_t* library_path, const wchar_t* name, const interface_id& iid,
                   const interface_id* query = nullptr) noexcept
        : module_(::LoadLibraryW(library_path)), name_(name)
    {
        status_ = create(iid, query);
        if (status_ != 0) reset();
    }
    ~factory_object() { reset(); }

    factory_object(factory_object&& other) noexcept
        : module_(std::move(other.module_)), destroy_(std::exchange(other.destroy_, nullptr)),
          name_(std::exchange(other.name_, nullptr)), object_(std::exchange(other.object_, nullptr)),
          interface_(std::exchange(other.interface_, nullptr)), status_(other.status_)
    {
    }
    factory_object& operator=(factory_object&& other) noexcept
    {
        if (this != &other) {
            reset();
            module_ = std::move(other.module_);
            destroy_ = std::exchange(other.destroy_, nullptr);
            name_ = std::exchange(other.name_, nullptr);
            object_ = std::exchange(other.object_, nullptr);
            interface_ = std::exchange(other.interface_, nullptr);
            status_ = other.status_;
        }
        return *this;
    }
    factory_object(const factory_object&) = delete;
    factory_object& operator=(const factory_object&) = delete;

    Interface* get() const noexcept { return interface_; }
    Interface* operator->() const noexcept { return interface_; }
    explicit operator bool() const noexcept { return interface_ != nullptr; }
    // What QzCreateObject gave.
    void* object() const noexcept { return object_; }
    HMODULE module() const noexcept { return module_.get(); }
    uint32_t status() const noexcept { return status_; }

    // The object back through QzDestroyObject; the library stays loaded.
    void give_back_object() noexcept
    {
        interface_ = nullptr;
        if (void* const object = std::exchange(object_, nullptr)) destroy_(name_, object);
    }

    // The object back, then the library freed.
    void reset() noexcept
    {
        give_back_object();
        destroy_ = nullptr;
        module_.reset();
    }

private:
    uint32_t create(const interface_id& iid, const interface_id* query) noexcept
    {
        using qz::result::not_found;
        const auto last_error = []() noexcept -> uint32_t {
            const DWORD error = ::GetLastError();
            return error != 0 ? error : not_found;
        };
        if (!module_) return last_error();
        const auto create_export = proc<QzCreateObjectFn>(module_, "QzCreateObject");
        destroy_ = create_export ? proc<QzDestroyObjectFn>(module_, "QzDestroyObject") : nullptr;
        if (!destroy_) return last_error();
        void* created = nullptr;
        const uint32_t status = create_export(name_, &iid, &created);
        if (status != 0) return status;
        if (!created) return not_found;
        object_ = created;
        interface_ = query ? static_cast<Interface*>(static_cast<IQzBaseInterface*>(created)->GetInterface(query))
                           : static_cast<Interface*>(created);
        return interface_ ? 0 : not_found;
    }

    unique_module module_;
    QzDestroyObjectFn destroy_ = nullptr;
    const wchar_t* name_ = nullptr;
    void* object_ = nullptr;
    Interface* interface_ = nullptr;
    uint32_t status_ = 0;
};

}  // namespace qz::framework
