#pragma once
// An object created through another library's factory, held together with
// that library: given back through the library's QzDestroyObject, and only
// then is the library freed.
#include <string>

#include "framework/unique_resource.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::bus {

template <class Interface>
class ExportedObject final : public IQzBaseInterface {
public:
    ExportedObject() noexcept = default;
    ~ExportedObject() { reset(); }
    ExportedObject(const ExportedObject&) = delete;
    ExportedObject& operator=(const ExportedObject&) = delete;

    // Forwarded to the held object; null without one.
    void* GetInterface(const interface_id* iid) noexcept override
    {
        return object ? object->GetInterface(iid) : nullptr;
    }

    // Object back through the destroy export, then the library.
    void reset() noexcept
    {
        if (object && destroy) destroy(name.c_str(), object);
        interface_ptr = nullptr;
        object = nullptr;
        module.reset();
        destroy = nullptr;
        create = nullptr;
        name.clear();
        name.shrink_to_fit();
    }

    framework::unique_module module;
    IQzBaseInterface* object = nullptr;
    Interface* interface_ptr = nullptr;  // borrowed from object
    QzDestroyObjectFn destroy = nullptr;
    QzCreateObjectFn create = nullptr;
    std::wstring name;
};

}  // namespace qz::bus
