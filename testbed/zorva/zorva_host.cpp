#include "zorva_host.h"

#include <string>

namespace zorva_testbed {

namespace {

constexpr int32_t not_found = 1168;

template <class Fn>
Fn export_of(HMODULE library, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

std::wstring plugin_path()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + L"ZorvaClientPlugin.dll";
}

}  // namespace

host_plugin_locator::~host_plugin_locator()
{
    while (held() > 0) release_plugin(zorva::zorva_client_plugin_name);
}

int32_t host_plugin_locator::find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin)
{
    if (!name || !iid || !plugin) return 87;
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_finds;
    if (m_refuse != 0) return m_refuse;
    if (std::wstring(name) != zorva::zorva_client_plugin_name || !qz::same_id(*iid, zorva::IID_ZorvaClientPlugin))
        return not_found;
    const HMODULE library = ::LoadLibraryW(plugin_path().c_str());
    if (!library) return static_cast<int32_t>(::GetLastError());
    const auto create = export_of<QzCreateObjectFn>(library, "QzCreateObject");
    void* object = nullptr;
    const uint32_t status = create ? create(name, iid, &object) : ERROR_PROC_NOT_FOUND;
    if (status != 0 || !object) {
        ::FreeLibrary(library);
        return status != 0 ? static_cast<int32_t>(status) : not_found;
    }
    try {
        m_found.push_back({library, object});
    } catch (...) {
        if (const auto destroy = export_of<QzDestroyObjectFn>(library, "QzDestroyObject"))
            destroy(name, object);
        ::FreeLibrary(library);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *plugin = object;
    return 0;
}

int32_t host_plugin_locator::release_plugin(const wchar_t* name)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!name || std::wstring(name) != zorva::zorva_client_plugin_name || m_found.empty()) return not_found;
    const found last = m_found.back();
    m_found.pop_back();
    ++m_releases;
    if (const auto destroy = export_of<QzDestroyObjectFn>(last.library, "QzDestroyObject"))
        destroy(name, last.plugin);
    ::FreeLibrary(last.library);
    return 0;
}

void host_plugin_locator::refuse_with(int32_t status) noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse = status;
}

int32_t host_plugin_locator::finds() const noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_finds;
}

int32_t host_plugin_locator::releases() const noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_releases;
}

int32_t host_plugin_locator::held() const noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int32_t>(m_found.size());
}

void* host_serv_main::GetInterface(const qz::interface_id* iid)
{
    return iid && qz::same_id(*iid, qz::IID_IQzBaseInterface) ? static_cast<IQzBaseInterface*>(this) : nullptr;
}

plugin_locator* host_serv_main::get_plugin_locator() { return m_offer_locator ? &m_locator : nullptr; }

}  // namespace zorva_testbed
