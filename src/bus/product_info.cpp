#include "bus/product_info.h"

#include <cwchar>
#include <new>

#include "bus/plugin_module.h"

namespace qz::bus {

using qz::framework::details::exported_plugin_releaser;

namespace {

struct desktop_lookup {
    int32_t group;
    const wchar_t* key;
};

constexpr desktop_lookup desktop_lookups[] = {{400, L"Desktop"}, {306, L"app"}, {306, L"vaultex"}};

// The object back to its library, then the library.
void give_back(const plugin_module& module, IServPlugin* plugin) noexcept
{
    void* const base = plugin->GetInterface(&IID_IQzBaseInterface);
    module.destroy(product_info_object_name, base);
    ::FreeLibrary(module.module);
}

}  // namespace

product_info_lease acquire_product_info(const wchar_t* library_path, uint32_t& status) noexcept
{
    const plugin_module module = load_plugin_module(library_path, status);
    if (!module.module) return {};

    void* object = nullptr;
    status = module.create(product_info_object_name, &IID_IServPlugin, &object);
    if (status != 0 || !object) {
        if (status == 0) status = ERROR_NOT_FOUND;  // "created" without an object
        ::FreeLibrary(module.module);
        return {};
    }
    IServPlugin* const plugin = static_cast<IServPlugin*>(object);

    status = plugin->Init(nullptr);
    if (status != 0) {
        give_back(module, plugin);
        return {};
    }
    status = plugin->Start();
    if (status != 0) {
        plugin->UnInit();
        give_back(module, plugin);
        return {};
    }
    auto* const lookup = static_cast<iproduct_info*>(plugin->GetInterface(&IID_iproduct_info));
    if (!lookup) {
        status = ERROR_GEN_FAILURE;
        plugin->Stop();
        plugin->UnInit();
        give_back(module, plugin);
        return {};
    }
    std::unique_ptr<exported_plugin_releaser> releaser;
    try {
        releaser = std::make_unique<exported_plugin_releaser>(module, product_info_object_name, plugin);
    } catch (const std::bad_alloc&) {
    }
    if (!releaser) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        plugin->Stop();
        plugin->UnInit();
        give_back(module, plugin);
        return {};
    }
    return {std::move(releaser), lookup};
}

std::vector<std::wstring> read_desktop_names(const wchar_t* library_path) noexcept
{
    uint32_t status = 0;
    product_info_lease lease = acquire_product_info(library_path, status);
    std::vector<std::wstring> names;
    if (!lease.second) return names;
    try {
        names.reserve(std::size(desktop_lookups));
        for (const desktop_lookup& lookup : desktop_lookups) {
            const wchar_t* const text = lease.second->get_text(lookup.group, lookup.key);
            if (text && std::wcscmp(text, product_info_not_found) != 0) names.emplace_back(text);
        }
    } catch (const std::bad_alloc&) {
        // keeps the names read so far
    }
    lease.first->dispose_plugin();
    lease.first.reset();
    return names;
}

}  // namespace qz::bus
