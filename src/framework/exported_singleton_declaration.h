#pragma once
// Registers one object class under a name and owns its single instance.
#include <concepts>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "framework/module_lifetime.h"
#include "framework/object_constructor.h"
#include "framework/object_registry.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::framework {

template <class T>
concept exported_object = std::derived_from<T, IUsbImmunizer> && requires(T& object, const interface_id* iid)
{
    {
        object.GetInterface(iid)
        } -> std::same_as<void*>;
};

template <exported_object T>
class ExportedSingletonDeclaration final : public IObjectConstructor {
public:
    explicit ExportedSingletonDeclaration(const wchar_t* name) noexcept
    {
        registry_.acquire();
        try {
            name_ = name;
        } catch (...) {
            return;  // out of memory at load: the name stays unregistered
        }
        if (object_registry* const registry = registry_.get()) {
            const object_registry::lock guard(*registry);
            registry->insert(name_, this);  // 183 for a duplicate: the first registration stays
        }
        instance_ = nullptr;
        count_ = 0;
    }

    ~ExportedSingletonDeclaration()
    {
        // A terminating process keeps what is left: deleting it would call
        // into peers that may be detached already, and take locks that threads
        // ended mid-way may hold.
        if (process_terminating()) {
            registry_.abandon();
            return;
        }
        if (object_registry* const registry = registry_.get()) {
            const object_registry::lock guard(*registry);
            if (registry->find(name_) == this) registry->erase(name_);
        }
        if (instance_) delete_instance();
        count_ = 0;
        registry_.release();
    }

    ExportedSingletonDeclaration(const ExportedSingletonDeclaration&) = delete;
    ExportedSingletonDeclaration& operator=(const ExportedSingletonDeclaration&) = delete;

    IQzBaseInterface* CreateObject() noexcept override
    {
        if (!instance_) {
            void* const memory = ::operator new(sizeof(T), std::nothrow);
            if (!memory) return nullptr;
            // Kept by -fno-lifetime-dse (object code: the fill's stores precede the constructor's call).
            std::memset(memory, 0, sizeof(T));
            instance_ = ::new (memory) T();
        }
        ++count_;
        return static_cast<IQzBaseInterface*>(instance_->GetInterface(&IID_IQzBaseInterface));
    }

    void DestroyObject(IQzBaseInterface*) noexcept override
    {
        if (--count_ == 0) delete_instance();
    }

    bool HasObjects() const noexcept override { return count_ > 0; }

    const std::wstring& name() const noexcept { return name_; }
    T* instance() const noexcept { return instance_; }
    int32_t count() const noexcept { return count_; }

private:
    void delete_instance() noexcept
    {
        T* const instance = instance_;
        instance_ = nullptr;
        static_cast<IUsbImmunizer*>(instance)->DeletingDestructor(1);
        instance_deleted(instance);
    }

    std::wstring name_;
    T* instance_ = nullptr;
    int32_t count_ = 0;
    registry_ref registry_;
};

}  // namespace qz::framework
