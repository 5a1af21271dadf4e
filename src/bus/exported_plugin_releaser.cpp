/*
 * Takes over a plugin with its module, exports and name, and on disposal stops, uninitialises and
 * destroys it, in that order.
 */
#include "bus/exported_plugin_releaser.h"

#include <utility>

namespace qz::framework::details {

exported_plugin_releaser::exported_plugin_releaser(qz::bus::plugin_module&& module, std::wstring name,
                                                   IServPlugin* plugin) noexcept
    : m_module(std::move(module.module)), m_create(module.create), m_destroy(module.destroy), m_name(std::move(name)),
      m_plugin(plugin)
{
}

void exported_plugin_releaser::dispose_plugin() noexcept
{
    IServPlugin* const plugin = std::exchange(m_plugin, nullptr);
    if (!plugin) return;  // once only: a second call must not reach a destroyed object
    plugin->Stop();
    plugin->UnInit();
    // Fetched while the plugin still exists, because the destroy export is given the base
    // interface and not the IServPlugin pointer.
    void* const base = plugin->GetInterface(&IID_IQzBaseInterface);
    if (m_destroy) m_destroy(m_name.c_str(), base);
}

}  // namespace qz::framework::details
