#pragma once
// What a host of the proxy object implements: the service object handed to the
// proxy's Init, and the plug-in locator reached through it. These declarations
// cross module boundaries: MSVC-compatible subset (no virtual destructors, no
// struct returns, no overloaded virtuals).
// Freestanding: only <stdint.h> and the object model.
#include <stdint.h>

#include "qzusbizcomm/interfaces.h"

// Names are wide texts. A plug-in found under a name is given back under that name.
class plugin_locator {
public:
    // 0 = found and *plugin set.
    virtual int32_t find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin) = 0;
    virtual int32_t release_plugin(const wchar_t* name) = 0;

protected:
    ~plugin_locator() = default;
};

// The host's service object, given to the proxy's Init.
class ServMain : public IQzBaseInterface {
public:
    // Borrowed.
    virtual plugin_locator* get_plugin_locator() = 0;

protected:
    ~ServMain() = default;
};
