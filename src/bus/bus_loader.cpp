/*
 * Obtains the bus in two ways. load_bus builds a configured_bus step by step, from library through
 * exports, object and interface to configuration, and hands it to a bus_handle only when each step
 * succeeded. find_loaded_bus looks up a module already in the process and returns a borrowed
 * pointer.
 */
#include "bus/bus_loader.h"

#include <memory>
#include <new>
#include <utility>

#include "bus/bus_config.h"
#include "bus/module_directory.h"
#include "bus/product_info.h"
#include "framework/unique_resource.h"

namespace qz::bus {

namespace {

// The folder part of path (up to its last separator) joined with file.
std::wstring sibling_path(const std::wstring& path, const wchar_t* file)
{
    // The separator is kept: "C:\a\x.dll" gives "C:\a\" plus file. A path without one gives just
    // file.
    const std::wstring::size_type separator = path.find_last_of(L"\\/");
    std::wstring sibling = separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
    sibling += file;
    return sibling;
}

}  // namespace

bus_handle load_bus(const std::wstring& path, const bus_settings& settings) noexcept
{
    try {
        std::vector<std::wstring> desktops = read_desktop_names(sibling_path(path, config_library_file).c_str());

        std::unique_ptr<configured_bus> loaded(new (std::nothrow) configured_bus());
        if (!loaded) return {};
        exported_quoril* const exported = &loaded->bus;
        // Kept because the destroy export is later called with this name.
        exported->name = bus_object_name;

        exported->module.reset(::LoadLibraryW(path.c_str()));
        // The second attempt also searches the library's own folder for its dependencies; that
        // flag is defined only for absolute paths.
        if (!exported->module && !::PathIsRelativeW(path.c_str()))
            exported->module.reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!exported->module) return {};  // the unique_ptr deletes it
        exported->create = framework::proc<QzCreateObjectFn>(exported->module, "QzCreateObject");
        exported->destroy =
            exported->create ? framework::proc<QzDestroyObjectFn>(exported->module, "QzDestroyObject") : nullptr;
        // Both exports are required before anything is created, so an object that exists can also
        // be destroyed.
        if (!exported->create || !exported->destroy) return {};

        void* object = nullptr;
        if (exported->create(bus_object_name, &IID_IQzBaseInterface, &object) != 0 || !object) return {};
        exported->object = static_cast<IQzBaseInterface*>(object);
        exported->interface_ptr = static_cast<quoril::iquoril*>(exported->object->GetInterface(&quoril::IID_iquoril));
        if (!exported->interface_ptr) return {};

        // Copied before configure because the copy may throw; afterwards, a throw would leave the
        // application configured with no handle to unconfigure it.
        loaded->application = settings.app;
        {
            quoril::bus_config config(settings, std::move(desktops));
            // Zero means failure here, unlike the create export above, where zero is success.
            // config lasts only for this block, so its pointers serve only during the call.
            if (exported->interface_ptr->configure(settings.app.c_str(), &config) == 0) return {};
        }
        return bus_handle(loaded.release());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

quoril::ibus* find_loaded_bus() noexcept
{
    try {
        std::error_code ec;
        const std::wstring directory = module_directory(nullptr, ec);
        if (ec) return nullptr;
        // GetModuleHandleW adds no reference, so the result stays valid only while the host keeps
        // the library loaded.
        const HMODULE module = ::GetModuleHandleW(join_path(directory, bus_library_file).c_str());
        if (!module) return nullptr;
        const auto get_interface = framework::proc<QzGetInterfaceFn>(module, "QzGetInterface");
        if (!get_interface) return nullptr;
        auto* const quoril = static_cast<quoril::iquoril*>(get_interface(&quoril::IID_iquoril));
        if (!quoril) return nullptr;
        IQzBaseInterface* const bus = quoril->get_bus(nullptr);
        if (!bus) return nullptr;
        return static_cast<quoril::ibus*>(bus->GetInterface(&quoril::IID_ibus));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace qz::bus
