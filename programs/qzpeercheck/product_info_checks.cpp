// The configuration library (kelvaro.dll) and its "productinfo" plug-in: made,
// started, asked for the desktop names and given back as the module does.
#include <cwchar>

#include "check_support.h"
#include "qzusbizcomm/product_info_interface.h"

namespace qzpeercheck {

namespace {

using qz::framework::proc;
using qz::framework::unique_module;

// The same name goes to QzCreateObject and QzDestroyObject, so an object is given back under the
// name it was made with.
constexpr const wchar_t* object_name = qz::bus::product_info_object_name;

// One question for get_text: a number and a key that are passed together. Two of the lookups below
// share the number 306 and differ only in the key.
struct lookup {
    int32_t group;
    const wchar_t* key;
};
// The module's lookups, in its order.
constexpr lookup desktop_lookups[] = {{400, L"Desktop"}, {306, L"app"}, {306, L"vaultex"}};

outcome exports(const std::wstring& path)
{
    findings found;
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    for (const char* name : {"QzCreateObject", "QzDestroyObject"})
        found.require(::GetProcAddress(module.get(), name) != nullptr, std::string("no export ") + name);
    found.note("QzCreateObject and QzDestroyObject exported");
    return found.result();
}

// Gives a plug-in back to its library as the module does: QzDestroyObject
// with the plug-in's IQzBaseInterface pointer.
struct plugin_give_back {
    using handle = IServPlugin*;
    QzDestroyObjectFn destroy = nullptr;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    // The interface pointer is asked for at the moment of closing, so the plug-in must still be
    // alive and its library loaded when this runs.
    void close(handle plugin) const noexcept { destroy(object_name, plugin->GetInterface(&qz::IID_IQzBaseInterface)); }
};

struct made_plugin {
    unique_module module;  // freed after the plug-in is given back
    qz::framework::unique_resource<plugin_give_back> plugin;
    IServPlugin* operator->() const noexcept { return plugin.get(); }
    IServPlugin& operator*() const noexcept { return *plugin.get(); }
    // Speaks for the plug-in only. It is also false when the library was loaded but did not make
    // the object, and the library is then freed with this struct.
    explicit operator bool() const noexcept { return static_cast<bool>(plugin); }
};

// The plug-in made as an IServPlugin.
made_plugin make_plugin(const std::wstring& path, findings& found)
{
    // Filled in step by step, and each failure returns what there is so far. Callers test the
    // result, and its members release whatever was obtained.
    made_plugin made;
    made.module = load_peer(path, found);
    if (!made.module) return made;
    const auto create = proc<QzCreateObjectFn>(made.module, "QzCreateObject");
    const auto destroy = proc<QzDestroyObjectFn>(made.module, "QzDestroyObject");
    if (!found.require(create && destroy, "no QzCreateObject or no QzDestroyObject")) return made;
    // Null at first, so a status of 0 that comes without an object is noticed below.
    void* object = nullptr;
    step("QzCreateObject productinfo");
    const uint32_t status = create(object_name, &qz::IID_IServPlugin, &object);
    // The cast from void* is right only because IID_IServPlugin was the interface asked for.
    // Changing one of them means changing the other.
    if (found.require(status == 0 && object, "QzCreateObject(\"productinfo\", IServPlugin) returned " +
                                                 std::to_string(status) + (object ? "" : " and no object")))
        made.plugin = qz::framework::unique_resource<plugin_give_back>(static_cast<IServPlugin*>(object),
                                                                       plugin_give_back{destroy});
    return made;
}

// Start is called only after Init returned 0. False means that the plug-in is not running and that
// the reason is already in found, so callers then leave out give_back.
bool start(IServPlugin& plugin, findings& found)
{
    step("Init(null)");
    const uint32_t init = plugin.Init(nullptr);
    if (!found.require(init == 0, "Init(null) returned " + std::to_string(init))) return false;
    step("Start");
    const uint32_t started = plugin.Start();
    return found.require(started == 0, "Start returned " + std::to_string(started));
}

// The module's give-back: Stop, UnInit, QzDestroyObject with the
// IQzBaseInterface pointer, FreeLibrary.
void give_back(made_plugin& plugin, findings& found)
{
    step("Stop");
    plugin->Stop();
    step("UnInit");
    plugin->UnInit();
    step("GetInterface IQzBaseInterface");
    // Asked once more here because closing the plug-in passes this same answer to QzDestroyObject.
    // A null is recorded as a finding before it is used that way.
    found.require(plugin->GetInterface(&qz::IID_IQzBaseInterface) != nullptr,
                  "the plug-in does not answer IQzBaseInterface");
    step("QzDestroyObject, FreeLibrary");
    // The plug-in goes before the library, since QzDestroyObject is code inside that library. Both
    // are empty afterwards, so the struct's own destruction has nothing left to do.
    plugin.plugin.reset();
    plugin.module.reset();
}

outcome factory(const std::wstring& path)
{
    findings found;
    made_plugin plugin = make_plugin(path, found);
    if (!plugin) return found.result();
    // When the start failed, Stop and UnInit are left out, and the plug-in is given back by the
    // destructor at the end of the function.
    if (start(*plugin, found)) give_back(plugin, found);
    // give_back has released the first reference, so the library is loaded again for this
    // question. The new owner balances its own load.
    const unique_module module(::LoadLibraryW(path.c_str()));
    if (const auto create = proc<QzCreateObjectFn>(module, "QzCreateObject")) {
        // A non-null marker, so the check can tell a factory that clears the pointer from one that
        // leaves it alone. An untouched pointer is still 1 and counts as a finding, even with an
        // error status.
        void* other = reinterpret_cast<void*>(1);
        step("QzCreateObject with an unknown name");
        const uint32_t status = create(L"qzpeercheck-no-such-object", &qz::IID_IServPlugin, &other);
        found.require(status != 0 && other == nullptr,
                      "QzCreateObject of an unknown name returned " + std::to_string(status) + " or set its pointer");
    }
    found.note("\"productinfo\" made as an IServPlugin; Init(null) and Start 0; an unknown name refused");
    return found.result();
}

outcome lookup_interface(const std::wstring& path)
{
    findings found;
    made_plugin plugin = make_plugin(path, found);
    if (!plugin || !start(*plugin, found)) return found.result();
    step("GetInterface iproduct_info");
    // Asked for only after Start. The pointer belongs to the plug-in and is not released here, so
    // it must not be used after give_back.
    auto* const info = static_cast<qz::bus::iproduct_info*>(plugin->GetInterface(&qz::bus::IID_iproduct_info));
    if (found.require(info != nullptr, "the started plug-in does not answer iproduct_info")) {
        step("GetInterface with an unknown identifier");
        found.require(plugin->GetInterface(&unknown_id) == nullptr, "the plug-in answers an unknown identifier");
        std::string answers;
        // The answers depend on what is configured on the machine, so they are listed as evidence
        // and not judged. Each one is written as number, slash, key and then the text.
        for (const lookup& each : desktop_lookups) {
            step("get_text " + std::to_string(each.group) + " " + testbed::utf8(each.key));
            const wchar_t* const text = info->get_text(each.group, each.key);
            answers += (answers.empty() ? "" : ", ") + std::to_string(each.group) + "/" + testbed::utf8(each.key) +
                       " " + shown(text);
        }
        step("get_text of a key nobody has");
        const wchar_t* const none = info->get_text(-1, L"qzpeercheck-no-such-key");
        // Both a null and the agreed not-found text mean that there is no such key. The null test
        // comes first because wcscmp must not be given a null pointer.
        found.require(!none || std::wcscmp(none, qz::bus::product_info_not_found) == 0,
                      "an unknown key gives the text " + shown(none));
        found.note(answers);
    }
    // Also reached when iproduct_info was missing, since the plug-in was started and has to be
    // stopped either way.
    give_back(plugin, found);
    return found.result();
}

outcome teardown(const std::wstring& path)
{
    findings found;
    for (int cycle = 1; cycle <= 2 && !found.failed(); ++cycle) {
        made_plugin plugin = make_plugin(path, found);
        // A plug-in that was made but did not start is still given back on this break, by the
        // destructor of made_plugin, without Stop and UnInit.
        if (!plugin || !start(*plugin, found)) break;
        give_back(plugin, found);
    }
    step("after the tear-down");
    found.note("Stop, UnInit, QzDestroyObject with the IQzBaseInterface pointer, FreeLibrary, twice");
    return found.result();
}

}  // namespace

std::vector<rule> product_info_rules()
{
    return {
        {"product_info.exports", peer_kind::product_info, true, &exports},
        {"product_info.factory", peer_kind::product_info, true, &factory},
        {"product_info.lookup", peer_kind::product_info, true, &lookup_interface},
        {"product_info.teardown", peer_kind::product_info, true, &teardown},
    };
}

}  // namespace qzpeercheck
