/*
 * Loads the client plug-in from the running executable's directory, hands its interface out and
 * takes it back. A successful find_plugin that yields a plug-in keeps one owner in m_found, and
 * release_plugin drops the newest; all entries are for the same plug-in, so which one goes does
 * not matter. One mutex guards the owners, the counters and the switches that make a find fail or
 * come back empty.
 */
#include "zorva_host.h"

#include <string>

namespace zorva_testbed {

namespace {

constexpr auto not_found = static_cast<int32_t>(qz::result::not_found);

std::wstring plugin_path()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    // Keeps the last separator: "C:\Host\app.exe" becomes "C:\Host\". Without a separator npos + 1
    // is 0, and the bare DLL name is left.
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + L"ZorvaClientPlugin.dll";
}

}  // namespace

// Goes through release_plugin, so these releases are counted and the live instances read as for
// any other. Both calls take the lock themselves, so it is not held here.
host_plugin_locator::~host_plugin_locator()
{
    while (held() > 0) release_plugin(zorva::zorva_client_plugin_name);
}

int32_t host_plugin_locator::find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin)
{
    if (!name || !iid || !plugin) return static_cast<int32_t>(qz::result::bad_argument);
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    // Counted before the switches are looked at, so refused finds show too, but not those with
    // null arguments.
    ++m_finds;
    if (m_refuse != 0) return m_refuse;
    if (m_without_plugin) {
        *plugin = nullptr;
        return 0;
    }
    if (std::wstring(name) != zorva::zorva_client_plugin_name || !qz::same_id(*iid, zorva::IID_ZorvaClientPlugin))
        return not_found;
    found plugin_object(plugin_path().c_str(), zorva::zorva_client_plugin_name, *iid);
    if (!plugin_object) return static_cast<int32_t>(plugin_object.status());
    // Read before the move below, which hands the ownership to m_found.
    IZorvaClientPlugin* const found_plugin = plugin_object.get();
    try {
        m_found.push_back(std::move(plugin_object));
    } catch (...) {
        return static_cast<int32_t>(qz::result::out_of_memory);  // given back with its owner
    }
    *plugin = found_plugin;
    return 0;
}

int32_t host_plugin_locator::release_plugin(const wchar_t* name)
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    if (!name || std::wstring(name) != zorva::zorva_client_plugin_name || m_found.empty()) return not_found;
    // The plug-in's own count of live instances, read before it is given back.
    using counter_fn = int32_t (*)(const char*);
    // Must come before pop_back, which may unload the DLL. GetModuleHandleW adds no reference that
    // would need giving back.
    if (const auto counter =
            qz::framework::proc<counter_fn>(::GetModuleHandleW(plugin_path().c_str()), "zorva_testbed_counter"))
        m_instances_at_release = counter("instances");
    m_found.pop_back();  // QzDestroyObject, then the library freed
    ++m_releases;
    return 0;
}

// Status 0 lets finds through again.
void host_plugin_locator::refuse_with(int32_t status) noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    m_refuse = status;
}

void host_plugin_locator::succeed_without_plugin() noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    m_without_plugin = true;
}

int32_t host_plugin_locator::finds() const noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    return m_finds;
}

int32_t host_plugin_locator::releases() const noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    return m_releases;
}

int32_t host_plugin_locator::held() const noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    return static_cast<int32_t>(m_found.size());
}

int32_t host_plugin_locator::instances_at_last_release() const noexcept
{
    const std::lock_guard<testbed::slim_lock> lock(m_mutex);
    return m_instances_at_release;
}

void* host_serv_main::GetInterface(const qz::interface_id* iid)
{
    return iid && qz::same_id(*iid, qz::IID_IQzBaseInterface) ? static_cast<IQzBaseInterface*>(this) : nullptr;
}

plugin_locator* host_serv_main::get_plugin_locator() { return m_offer_locator ? &m_locator : nullptr; }

}  // namespace zorva_testbed
