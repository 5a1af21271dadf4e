/*
 * Brings up the product information plug-in of a library and reads desktop names from it.
 * Acquisition goes through load, create, Init, Start and the lookup interface, with a guard for
 * each step to undo. Once all have succeeded, a releaser takes over the library and the plug-in,
 * and the reader gives both back after copying the texts.
 */
#include "bus/product_info.h"

#include <cwchar>
#include <new>

#include "bus/plugin_module.h"
#include "framework/failure.h"
#include "qzusbizcomm/result_codes.h"

namespace qz::bus {

using qz::framework::details::exported_plugin_releaser;

namespace {

struct desktop_lookup {
    int32_t group;
    const wchar_t* key;
};

constexpr desktop_lookup desktop_lookups[] = {{400, L"Desktop"}, {306, L"app"}, {306, L"vaultex"}};

}  // namespace

product_info_lease acquire_product_info(const wchar_t* library_path, uint32_t& status) noexcept
{
    plugin_module module = load_plugin_module(library_path, status);
    if (!module.module) return {};

    void* object = nullptr;
    status = module.create(product_info_object_name, &IID_IServPlugin, &object);
    if (status != 0 || !object) {
        if (status == 0) status = result::not_found;  // "created" without an object
        return {};                                    // the library is freed with its owner
    }
    IServPlugin* const plugin = static_cast<IServPlugin*>(object);
    // Each step that succeeded is undone in reverse when a later one fails: Stop,
    // UnInit, the object back through the destroy export, then the library.
    framework::scope_guard give_back(
        [&] { module.destroy(product_info_object_name, plugin->GetInterface(&IID_IQzBaseInterface)); });

    status = plugin->Init(nullptr);
    if (status != 0) return {};
    framework::scope_guard uninit([&] { plugin->UnInit(); });

    status = plugin->Start();
    if (status != 0) return {};
    framework::scope_guard stop([&] { plugin->Stop(); });

    auto* const lookup = static_cast<iproduct_info*>(plugin->GetInterface(&IID_iproduct_info));
    if (!lookup) {
        // Start left status at 0, so the failure needs a code of its own.
        status = result::not_creatable;
        return {};
    }
    std::unique_ptr<exported_plugin_releaser> releaser;
    status = framework::code_of([&] {
        // The allocation and the building of the name, which can both throw, come before the
        // constructor runs. Until then module still owns the library, so the guards can call into
        // it.
        releaser = std::make_unique<exported_plugin_releaser>(std::move(module), product_info_object_name, plugin);
        return 0u;
    });
    if (status != 0) return {};
    // From here the releaser answers for the plug-in; a guard left armed would stop or destroy the
    // object the caller is about to receive.
    stop.dismiss();
    uninit.dismiss();
    give_back.dismiss();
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
            // Missing entries are skipped, so a name's position does not tell which lookup gave
            // it. The text is copied while the plug-in is still alive.
            if (text && std::wcscmp(text, product_info_not_found) != 0) names.emplace_back(text);
        }
    } catch (const std::bad_alloc&) {
        // keeps the names read so far
    }
    // Must come before the reset: the releaser's destructor frees the library without stopping the
    // plug-in, and disposal calls code inside that library.
    lease.first->dispose_plugin();
    lease.first.reset();
    return names;
}

}  // namespace qz::bus
