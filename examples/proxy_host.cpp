// proxy_host.exe: a minimal agent, the host of the proxy object
// "usb_immunizer_proxy". It serves the drive-action channel
// "cl.qzagent.explorer.actions" on this user's pipe until a line (or the end)
// arrives on its standard input; client_host.exe asks it.
//
// What a proxy host does, in order:
//   1. load the bus library quoril.dll from its own folder and configure the
//      application that owns the channel ("qzagent") on this user's endpoint;
//   2. load qzusbizcomm.dll and create the proxy through QzCreateObject;
//   3. Init the proxy with its service object (ServMain), whose plug-in
//      locator hands out the module-service client plug-in "ZorvaClientPlugin";
//      Start;
//   4. at the end: Stop, UnInit, QzDestroyObject, then give the bus back.
// Beside this program: qzusbizcomm.dll, quoril.dll, kelvaro.dll,
// ZorvaClientPlugin.dll (jurnix.dll optional).
#include <windows.h>

#include <sddl.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/drive_action_channel.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"
#include "qzusbizcomm/service_main.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace {

constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
namespace channel = qz::drive_action_channel;
constexpr const char* channel_name = channel::name;
constexpr const char* owner_name = channel::owner;

std::wstring beside_exe(const wchar_t* file)
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\') + 1) + file;
}

template <class Fn>
Fn find_export(HMODULE library, const char* name)
{
    return library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name))) : nullptr;
}

// "\\.\PIPE\local\quoril\explorer.actions\<user SID>": the pipe on which the
// client objects of this user reach the agent.
std::string user_endpoint()
{
    std::string endpoint = std::string(channel::pipe_prefix) + "\\";
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return endpoint;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    char* sid = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        endpoint += sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return endpoint;
}

// The agent's bus configuration: its application owns the channel and serves
// it on the user's endpoint. The bus library copies what it reads.
class agent_bus_config final : public quoril::ibus_config3 {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        for (const qz::interface_id* known : {&qz::IID_IQzBaseInterface, &quoril::IID_ibus_config,
                                              &quoril::IID_ibus_config2, &quoril::IID_ibus_config3})
            if (iid && qz::same_id(*iid, *known)) return static_cast<quoril::ibus_config3*>(this);
        return nullptr;
    }
    bool get_first_switch() override { return true; }
    bool next_channel(uint64_t* index, const char** name) override
    {
        if (*index >= 1) return false;
        *name = channel_name;
        ++*index;
        return true;
    }
    bool next_endpoint_channel(uint64_t*, const char**, const char**, int32_t*, quoril::config_value*) override
    {
        return false;
    }
    bool next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                     quoril::config_value* parameter, const char** target, const char** owner) override
    {
        if (*index >= 1) return false;
        *channel = channel_name;
        *endpoint = endpoint_.c_str();
        *kind = channel::kind;
        *parameter = quoril::config_value{quoril::config_value::integer_tag, 0, {1}};
        *target = channel_name;
        *owner = owner_name;
        ++*index;
        return true;
    }
    bool next_desktop(uint64_t*, const wchar_t**) override { return false; }
    bool get_second_switch() override { return true; }

private:
    const std::string endpoint_ = user_endpoint();
};

// The plug-in locator: "ZorvaClientPlugin" from ZorvaClientPlugin.dll beside
// the executable, through that library's own factory. A plug-in found under a
// name is given back under that name.
class plugin_finder final : public plugin_locator {
public:
    ~plugin_finder() { give_back(); }

    int32_t find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin) override
    {
        if (!name || !plugin || wcscmp(name, zorva::zorva_client_plugin_name) != 0) return qz::result::not_found;
        if (!library_) library_ = ::LoadLibraryW(beside_exe(L"ZorvaClientPlugin.dll").c_str());
        const auto create = find_export<QzCreateObjectFn>(library_, "QzCreateObject");
        if (!create) return qz::result::not_found;
        const uint32_t status = create(name, iid, plugin);
        if (status == 0) object_ = *plugin, ++held_;
        return static_cast<int32_t>(status);
    }
    int32_t release_plugin(const wchar_t* name) override
    {
        if (!name || wcscmp(name, zorva::zorva_client_plugin_name) != 0 || held_ == 0) return qz::result::not_found;
        if (const auto destroy = find_export<QzDestroyObjectFn>(library_, "QzDestroyObject")) destroy(name, object_);
        if (--held_ == 0) give_back();
        return 0;
    }

private:
    void give_back()
    {
        if (library_) ::FreeLibrary(library_);
        library_ = nullptr;
    }
    HMODULE library_ = nullptr;
    void* object_ = nullptr;
    int held_ = 0;
};

// The service object handed to the proxy's Init; borrowed until UnInit.
class service_main final : public ServMain {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        return iid && qz::same_id(*iid, qz::IID_IQzBaseInterface) ? static_cast<ServMain*>(this) : nullptr;
    }
    plugin_locator* get_plugin_locator() override { return &locator_; }

private:
    plugin_finder locator_;
};

int fail(const char* step, uint32_t code)
{
    fprintf(stderr, "proxy_host: %s failed: %u\n", step, static_cast<unsigned>(code));
    return code == 0 ? 1 : static_cast<int>(code);
}

// With the bus configured: the proxy from load to give-back.
int serve_with_proxy()
{
    const HMODULE module = ::LoadLibraryW(beside_exe(L"qzusbizcomm.dll").c_str());
    const auto create = find_export<QzCreateObjectFn>(module, "QzCreateObject");
    const auto destroy = find_export<QzDestroyObjectFn>(module, "QzDestroyObject");
    if (!create || !destroy) {
        if (module) ::FreeLibrary(module);
        return fail("loading qzusbizcomm.dll", qz::result::not_found);
    }
    int exit_code = 0;
    void* object = nullptr;
    if (const uint32_t status = create(proxy_name, &qz::IID_IUsbImmunizerProxy, &object); status != 0) {
        exit_code = fail("QzCreateObject", status);
    } else {
        auto* const proxy = static_cast<IUsbImmunizerProxy*>(object);
        service_main serv_main;  // outlives the proxy's UnInit
        if (const uint32_t status = proxy->Init(&serv_main); status != 0) {
            exit_code = fail("Init", status);
        } else {
            proxy->Start();
            printf("proxy_host: serving %s (press Enter to stop)\n", channel_name);
            fflush(stdout);
            char line[16];
            fgets(line, sizeof line, stdin);  // a line, or the end of the input
            // Stop, then UnInit: UnInit returns once no request runs in the proxy.
            proxy->Stop();
            proxy->UnInit();
            printf("proxy_host: stopped\n");
        }
        destroy(proxy_name, object);
    }
    ::FreeLibrary(module);
    return exit_code;
}

}  // namespace

int wmain()
{
    // 1. The bus: the proxy finds the quoril.dll that this process loaded from
    //    its own folder, and the channel that this process configured on it.
    const HMODULE bus_library = ::LoadLibraryW(beside_exe(L"quoril.dll").c_str());
    const auto bus_create = find_export<QzCreateObjectFn>(bus_library, "QzCreateObject");
    const auto bus_destroy = find_export<QzDestroyObjectFn>(bus_library, "QzDestroyObject");
    if (!bus_create || !bus_destroy) return fail("loading quoril.dll", qz::result::not_found);
    void* bus_object = nullptr;
    if (const uint32_t status = bus_create(L"quoril", &qz::IID_IQzBaseInterface, &bus_object); status != 0)
        return fail("creating the bus object", status);
    auto* const bus =
        static_cast<quoril::iquoril*>(static_cast<IQzBaseInterface*>(bus_object)->GetInterface(&quoril::IID_iquoril));
    agent_bus_config config;
    int exit_code = 0;
    if (!bus || bus->configure(owner_name, &config) == 0) {
        exit_code = fail("configuring the bus (is another agent serving this user?)", qz::result::bus_unavailable);
    } else {
        exit_code = serve_with_proxy();  // 2. to 4.
        bus->unconfigure(owner_name);
    }
    bus_destroy(L"quoril", bus_object);
    ::FreeLibrary(bus_library);
    return exit_code;
}
