#pragma once
// Gives a plug-in object back to the library that created it.
#include <string>

#include "bus/plugin_module.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::framework::details {

class iplugin_releaser {
public:
    virtual ~iplugin_releaser() = default;
    // Stop, UnInit, then the object back through the destroy export.
    virtual void dispose_plugin() noexcept = 0;
};

class exported_plugin_releaser final : public iplugin_releaser {
public:
    // Takes over the library of module; name is the object's name at the factory.
    exported_plugin_releaser(qz::bus::plugin_module&& module, std::wstring name, IServPlugin* plugin) noexcept;
    // Frees the name, then the library; the plug-in must have been disposed of
    // first (the holder does that apart, while the library is still loaded).
    ~exported_plugin_releaser() override = default;
    exported_plugin_releaser(const exported_plugin_releaser&) = delete;
    exported_plugin_releaser& operator=(const exported_plugin_releaser&) = delete;

    void dispose_plugin() noexcept override;

private:
    qz::framework::unique_module m_module;
    // Kept with the other export though nothing calls it: the releaser holds
    // the library's whole factory, as it was found.
    [[maybe_unused]] QzCreateObjectFn m_create;
    QzDestroyObjectFn m_destroy;
    std::wstring m_name;
    IServPlugin* m_plugin;
};

}  // namespace qz::framework::details
