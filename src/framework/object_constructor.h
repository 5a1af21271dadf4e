#pragma once
#include <cstdint>

#include "qzusbizcomm/interfaces.h"

namespace qz::framework {

// A named object's constructor, as the registry sees it.
class IObjectConstructor {
public:
    // The object's IQzBaseInterface pointer; creates the instance when none exists
    // and counts one more outstanding creation. Null when it cannot be created.
    virtual IQzBaseInterface* CreateObject() noexcept = 0;
    // Counts one creation less; deletes the instance when none is left.
    virtual void DestroyObject(IQzBaseInterface* object) noexcept = 0;
    virtual bool HasObjects() const noexcept = 0;

protected:
    ~IObjectConstructor() = default;
};

}  // namespace qz::framework
