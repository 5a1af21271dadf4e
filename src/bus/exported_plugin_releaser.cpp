#include "bus/exported_plugin_releaser.h"

#include <utility>

namespace qz::framework::details {

exported_plugin_releaser::exported_plugin_releaser(qz::bus::plugin_module&& module, std::wstring name,
                                                   IServPlugin* plugin) noexcept
    : module_(std::move(module.module)), create_(module.create), destroy_(module.destroy), name_(std::move(name)),
      plugin_(plugin)
{
}

void exported_plugin_releaser::dispose_plugin() noexcept
{
    IServPlugin* const plugin = std::exchange(plugin_, nullptr);
    if (!plugin) return;  // once only: a second call must not reach a destroyed object
    plugin->Stop();
    plugin->UnInit();
    void* const base = plugin->GetInterface(&IID_IQzBaseInterface);
    if (destroy_) destroy_(name_.c_str(), base);
}

}  // namespace qz::framework::details
