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
        m_registry.acquire();
        try {
            m_name = name;
        } catch (...) {
            return;  // out of memory at load: the name stays unregistered
        }
        if (object_registry* const registry = m_registry.get()) {
            const object_registry::lock guard(*registry);
            registry->insert(m_name, this);  // 183 for a duplicate: the first registration stays
        }
        m_instance = nullptr;
        m_count = 0;
    }

    ~ExportedSingletonDeclaration()
    {
        // A terminating process keeps what is left: deleting it would call
        // into peers that may be detached already, and take locks that threads
        // ended mid-way may hold.
        if (process_terminating()) {
            m_registry.abandon();
            return;
        }
        if (object_registry* const registry = m_registry.get()) {
            const object_registry::lock guard(*registry);
            if (registry->find(m_name) == this) registry->erase(m_name);
        }
        if (m_instance) delete_instance();
        m_count = 0;
        m_registry.release();
    }

    ExportedSingletonDeclaration(const ExportedSingletonDeclaration&) = delete;
    ExportedSingletonDeclaration& operator=(const ExportedSingletonDeclaration&) = delete;

    IQzBaseInterface* CreateObject() noexcept override
    {
        if (!m_instance) {
            void* const memory = ::operator new(sizeof(T), std::nothrow);
            if (!memory) return nullptr;
            // Kept by -fno-lifetime-dse (object code: the fill's stores precede the constructor's call).
            std::memset(memory, 0, sizeof(T));
            m_instance = ::new (memory) T();
        }
        ++m_count;
        return static_cast<IQzBaseInterface*>(m_instance->GetInterface(&IID_IQzBaseInterface));
    }

    void DestroyObject(IQzBaseInterface*) noexcept override
    {
        if (--m_count == 0) delete_instance();
    }

    bool HasObjects() const noexcept override { return m_count > 0; }

    const std::wstring& name() const noexcept { return m_name; }
    T* instance() const noexcept { return m_instance; }
    int32_t count() const noexcept { return m_count; }

private:
    void delete_instance() noexcept
    {
        T* const instance = m_instance;
        m_instance = nullptr;
        static_cast<IUsbImmunizer*>(instance)->DeletingDestructor(1);
        instance_deleted(instance);
    }

    std::wstring m_name;
    T* m_instance = nullptr;
    int32_t m_count = 0;
    registry_ref m_registry;
};

}  // namespace qz::framework
