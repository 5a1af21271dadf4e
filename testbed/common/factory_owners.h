#pragma once
// Owners the testbed's programs and the tests use beside the module's own: a
// message reference that can be copied, and an object of a library loaded from
// a given path, given back through that library's destroy export.
#include <cstdint>
#include <utility>

#include "framework/unique_resource.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace testbed {

// A unique_reference that can be copied: each copy takes a reference of its
// own (add_ref), for holders that must be copyable, such as what a
// std::function carries.
template <class T>
class counted_reference {
public:
    counted_reference() noexcept = default;
    explicit counted_reference(qz::framework::unique_reference<T> owned) noexcept : owned_(std::move(owned)) {}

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

    qz::framework::unique_reference<T> owned_;
};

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
    factory_object(const wchar_t* library_path, const wchar_t* name, const qz::interface_id& iid,
                   const qz::interface_id* query = nullptr) noexcept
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
    uint32_t create(const qz::interface_id& iid, const qz::interface_id* query) noexcept
    {
        using qz::framework::proc;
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

    qz::framework::unique_module module_;
    QzDestroyObjectFn destroy_ = nullptr;
    const wchar_t* name_ = nullptr;
    void* object_ = nullptr;
    Interface* interface_ = nullptr;
    uint32_t status_ = 0;
};

}  // namespace testbed
