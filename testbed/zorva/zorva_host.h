#pragma once
// What a host of the testbed needs to hand out the module-service client plug-in:
// a ServMain whose plug-in locator loads ZorvaClientPlugin.dll from beside the
// executable.
//
//   zorva_testbed::host_serv_main serv_main;
//   proxy->Init(&serv_main);          // the locator hands out "ZorvaClientPlugin"
#include <mutex>
#include <vector>

#include "factory_owners.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/result_codes.h"
#include "qzusbizcomm/zorva_plugin_contract.h"
#include "slim_sync.h"

namespace zorva_testbed {

class host_plugin_locator final : public plugin_locator {
public:
    host_plugin_locator() noexcept = default;
    ~host_plugin_locator();  // gives back what is still held
    host_plugin_locator(const host_plugin_locator&) = delete;
    host_plugin_locator& operator=(const host_plugin_locator&) = delete;

    // "ZorvaClientPlugin" with its identifier: 0 and the plug-in; 1168 for another
    // name or identifier; the load error when the DLL or its factory is missing.
    int32_t find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin) override;
    // Gives back one plug-in found under the name; 1168 when none is held.
    int32_t release_plugin(const wchar_t* name) override;

    // A non-zero status makes find_plugin fail with it.
    void refuse_with(int32_t status) noexcept;
    // find_plugin reports success but hands out no plug-in.
    void succeed_without_plugin() noexcept;
    int32_t finds() const noexcept;
    int32_t releases() const noexcept;
    int32_t held() const noexcept;
    // The plug-in's live module-service instances when the last plug-in was
    // given back (-1 before any): a client gives its plug-in back after its instance.
    int32_t instances_at_last_release() const noexcept;

private:
    using found = testbed::factory_object<IZorvaClientPlugin>;
    mutable testbed::slim_lock m_mutex;
    std::vector<found> m_found;
    int32_t m_refuse = 0;
    bool m_without_plugin = false;
    int32_t m_finds = 0;
    int32_t m_releases = 0;
    int32_t m_instances_at_release = -1;
};

class host_serv_main final : public ServMain {
public:
    void* GetInterface(const qz::interface_id* iid) override;  // IQzBaseInterface only
    // Null after without_locator().
    plugin_locator* get_plugin_locator() override;

    host_plugin_locator& locator() noexcept { return m_locator; }
    void without_locator() noexcept { m_offer_locator = false; }

private:
    host_plugin_locator m_locator;
    bool m_offer_locator = true;
};

}  // namespace zorva_testbed
