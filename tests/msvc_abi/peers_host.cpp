// The agent-and-explorer round trip with every peer of the module built by the
// platform's own compiler (MSVC ABI): this host's service object, plug-in
// locator and module-service plug-in (a scripted "usb_immunizer" module), and
// the bus and configuration libraries beside it (quoril_peer.cpp,
// kelvaro_peer.cpp). The client's GetDriveInfo goes through the bus to the
// proxy, through the plug-in's function table and back, and every slot the
// module uses on a peer must have been called.
#include "freestanding_runtime.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

using freestanding::check;
using freestanding::check_result;
using freestanding::same_text;

namespace {

namespace client = zorva::client;

constexpr uint32_t success = 0;
constexpr wchar_t ready_drive[] = L"E:\\";
constexpr wchar_t unready_drive[] = L"F:\\";
constexpr uint32_t drive_not_ready = 21;

// These values index slot_names and slot_calls, so the order of the names must follow the order
// here, with slot_count last.
enum slot : int {
    get_plugin_locator_slot,
    find_plugin_slot,
    release_plugin_slot,
    get_imported_functions_slot,
    create_instance_slot,
    destroy_instance_slot,
    connect_slot,
    execute_sync_slot,
    free_response_slot,
    slot_count
};
const char* const slot_names[slot_count] = {
    "ServMain::get_plugin_locator",
    "plugin_locator::find_plugin",
    "plugin_locator::release_plugin",
    "IZorvaClientPlugin::get_imported_functions",
    "create_instance",
    "destroy_instance",
    "connect",
    "execute_sync",
    "free_response",
};
unsigned slot_calls[slot_count];

void called(slot s) { ++slot_calls[s]; }

// ---------------------------------------------------------------------------
// The module-service plug-in and its scripted "usb_immunizer" module.

struct instance_state {
    // True from create_instance to destroy_instance. The other entry points test it together with
    // the handle, because the handle's address is the same for every instance made.
    bool live = false;
    client::listener_registration registration{};
    const char* response_out = nullptr;  // handed out, not yet given back
};
// No C runtime runs dynamic initialisers: every global is constant-initialised.
constinit instance_state instance_data;
// The address of instance_data serves as the opaque handle. The functions below compare it with
// what the module passes in and read the state from instance_data itself, not through the handle.
client::instance* the_instance() { return reinterpret_cast<client::instance*>(&instance_data); }

// A call is answered when method and request both match a row. The request text holds JSON escapes
// inside C++ escapes: four backslashes in the source are two in the text, which stand for the
// single one in the path E:\.
struct scripted_call {
    const char* method;
    const char* request;
    const char* response;
};
// The request texts exactly as the module serialises them.
const scripted_call script[] = {
    {"usb_immunizer.get_drive_info", "{\"data\":{\"path\":\"E:\\\\\"}}",
     "{\"data\":{\"removable\":true,\"immunized\":false}}"},
    {"usb_immunizer.get_drive_info", "{\"data\":{\"path\":\"F:\\\\\"}}",
     "{\"error\":{\"code\":21,\"message\":\"device not ready\"}}"},
    {"usb_immunizer.immunize_drive", "{\"data\":{\"path\":\"E:\\\\\"}}", "{\"data\":{}}"},
};

client::zorva_error_code create_instance(const client::listener_registration* registration, client::instance** out,
                                         uint32_t flags)
{
    called(create_instance_slot);
    freestanding::set_context("module-service plug-in");
    // This check returns early because the lines below dereference both pointers; the checks after
    // it record a failure and carry on.
    if (!check(registration != nullptr && out != nullptr, "create_instance with a registration and an out pointer"))
        return 1;
    check(registration->kind == 1 && same_text(registration->options, "{}"), "registration kind 1, options {}");
    check(registration->event_callback != nullptr && registration->result_callback != nullptr,
          "registration with both callbacks");
    check(flags == 0, "create_instance flags 0");
    check(!instance_data.live, "one instance at a time");
    instance_data.live = true;
    // The registration is copied, so raise_event can use the callbacks and context after
    // create_instance has returned, whatever becomes of the module's own structure.
    instance_data.registration = *registration;
    *out = the_instance();
    return 0;
}

void destroy_instance(client::instance* target)
{
    called(destroy_instance_slot);
    check(target == the_instance() && instance_data.live, "destroy_instance of the live instance");
    // This has to be tested before the reset below, which clears response_out and would hide a
    // response that was not given back.
    check(instance_data.response_out == nullptr, "every response given back before destroy_instance");
    // Resetting the whole state also drops the callbacks, so raise_event refuses to run until
    // another instance is created.
    instance_data = instance_state{};
}

client::zorva_error_code connect(client::instance* target, uint32_t flags)
{
    called(connect_slot);
    check(target == the_instance() && instance_data.live && flags == 0, "connect of the live instance, flags 0");
    // Connecting raises no event by itself. The round trip raises the "established" event later,
    // which lets it test the state before the module is listed.
    return 0;
}

client::zorva_error_code execute_sync(client::instance* target, const char* method, const char* request,
                                      uint32_t timeout_ms, const char** response)
{
    called(execute_sync_slot);
    // The output pointer is written further down, so a null one ends the call here. A dead or
    // foreign instance is turned away at the same point.
    if (!check(target == the_instance() && instance_data.live && response != nullptr,
               "execute_sync on the live instance with a response pointer"))
        return 1;
    check(timeout_ms == 5000, "execute_sync with 5000 ms");
    for (const scripted_call& call : script) {
        if (same_text(method, call.method) && same_text(request, call.request)) {
            check(instance_data.response_out == nullptr, "the previous response given back");
            // The response is the script's own static text, so nothing is allocated. Keeping the
            // pointer lets free_response tell whether exactly this response came back, and allows
            // one outstanding response at a time.
            instance_data.response_out = call.response;
            *response = call.response;
            return 0;
        }
    }
    // An unknown request leaves *response unwritten and returns 1. The request and method are
    // reported so that a change in the module's serialised text can be seen in the output.
    check(false, "execute_sync of a scripted method and request:", request);
    freestanding::note("method", method);
    return 1;
}

void free_response(const char* response)
{
    called(free_response_slot);
    // The comparison is by pointer, not by text: a copy of the response with equal contents would
    // fail.
    check(response != nullptr && response == instance_data.response_out, "free_response of the response handed out");
    instance_data.response_out = nullptr;
}

// The initialisers are positional and must follow the member order of imported_functions. The
// fifth entry is null and has no slot in the count, so this round trip relies on the module not
// calling it.
constinit const client::imported_functions functions = {create_instance, destroy_instance, connect,
                                                        execute_sync,    nullptr,          free_response};

class zorva_plugin final : public IZorvaClientPlugin {
public:
    // Not counted as a slot: the module gets this plug-in from find_plugin already typed, so a
    // query here is permitted but not required.
    void* GetInterface(const qz::interface_id* iid) override
    {
        return iid && (qz::same_id(*iid, zorva::IID_ZorvaClientPlugin) || qz::same_id(*iid, qz::IID_IQzBaseInterface))
                   ? this
                   : nullptr;
    }
    const client::imported_functions* get_imported_functions(uint32_t version) override
    {
        called(get_imported_functions_slot);
        check(version == zorva::imported_functions_version, "imported functions of version 2");
        // A request for another version fails the check and gets no table, so the module cannot
        // call through a layout it did not ask for.
        return version == zorva::imported_functions_version ? &functions : nullptr;
    }
};
constinit zorva_plugin the_plugin;

int plugins_out = 0;

class locator final : public plugin_locator {
public:
    int32_t find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin) override
    {
        called(find_plugin_slot);
        // A null out pointer has to be refused before the next line writes through it. Clearing
        // the output then means that both 1168 returns leave the module with null.
        if (!check(plugin != nullptr, "find_plugin with an out pointer")) return 87;
        *plugin = nullptr;
        if (!check(same_text(name, L"ZorvaClientPlugin"), "find_plugin ZorvaClientPlugin")) return 1168;
        if (!check(iid && qz::same_id(*iid, zorva::IID_ZorvaClientPlugin), "find_plugin by the plug-in's identifier"))
            return 1168;
        *plugin = static_cast<IZorvaClientPlugin*>(&the_plugin);
        // Counts finds not yet matched by a release. The round trip expects zero after the proxy's
        // UnInit, so each successful find needs its own release_plugin.
        ++plugins_out;
        return 0;
    }
    int32_t release_plugin(const wchar_t* name) override
    {
        called(release_plugin_slot);
        // The plug-in is released by name, not by pointer, so the count is what shows a release
        // without a matching find.
        check(same_text(name, L"ZorvaClientPlugin") && plugins_out > 0, "release_plugin of the plug-in found");
        --plugins_out;
        return 0;
    }
};
constinit locator the_locator;

class service_main final : public ServMain {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        return iid && qz::same_id(*iid, qz::IID_IQzBaseInterface) ? this : nullptr;
    }
    plugin_locator* get_plugin_locator() override
    {
        called(get_plugin_locator_slot);
        return &the_locator;
    }
};
constinit service_main the_service_main;

// An event as the plug-in raises it, through the module's callback.
void raise_event(const char* name, const char* data)
{
    // Without a live instance the stored callback is null, so the check also keeps the next line
    // from calling through it.
    if (!check(instance_data.live, "a live instance to raise an event on:", name)) return;
    // The context goes back exactly as registered. The callback runs in the host's thread, so its
    // effects can be checked as soon as raise_event returns.
    instance_data.registration.event_callback(name, data, instance_data.registration.context);
}

// ---------------------------------------------------------------------------
// The libraries beside the host.

typedef void (*peer_report_fn)(unsigned* passed, unsigned* failed);
typedef bool (*check_post_fn)(const char* method, const wchar_t* path);

struct library {
    const wchar_t* file;
    // Null until load succeeds and again after collect_and_free; find and collect_and_free test it
    // before using the library.
    void* module = nullptr;
};
constinit library module_library{L"qzusbizcomm.dll"};
constinit library bus_library{L"quoril.dll"};
constinit library config_library{L"kelvaro.dll"};

bool load(library& lib)
{
    // The capacity handed on below counts wide characters, not bytes. Loading by this path rather
    // than by bare name picks the library beside the host instead of leaving the choice to the
    // loader's search order.
    wchar_t path[1024];
    if (!check(freestanding::path_beside_executable(lib.file, path, 1024), "path beside the host")) return false;
    lib.module = LoadLibraryW(path);
    return check(lib.module != nullptr, "LoadLibraryW beside the host");
}

template <class Fn>
Fn find(const library& lib, const char* name)
{
    // A library that is not loaded and an export that is missing both give null and one failed
    // check, so callers need to test just the returned pointer. Fn must match the export's real
    // signature, since the cast hides any mismatch.
    Fn const found = lib.module ? reinterpret_cast<Fn>(GetProcAddress(lib.module, name)) : nullptr;
    check(found != nullptr, "export", name);
    return found;
}

// The peer's own checks join this host's tally; then the peer goes.
void collect_and_free(library& lib)
{
    if (!lib.module) return;
    if (const auto report = find<peer_report_fn>(lib, "freestanding_peer_report")) {
        // The report function and the counters it reads live in the library, so the totals have to
        // be fetched before FreeLibrary.
        unsigned passed = 0;
        unsigned failed = 0;
        report(&passed, &failed);
        freestanding::add_checks(passed, failed);
    }
    check(FreeLibrary(lib.module) != 0, "FreeLibrary");
    lib.module = nullptr;
}

struct objects {
    QzCreateObjectFn create = nullptr;
    QzDestroyObjectFn destroy = nullptr;
};

// Asks for the same name twice, once by iid and once as IUsbImmunizer. Primary must be the type
// that iid names, because the void* carries no type to check against. Both results need their own
// QzDestroyObject call, which round_trip makes at its end.
template <class Primary>
Primary* create(const objects& dll, const wchar_t* name, const qz::interface_id* iid, IUsbImmunizer*& immunizer)
{
    void* object = nullptr;
    void* second = nullptr;
    check_result(dll.create(name, iid, &object), success, "QzCreateObject, primary interface");
    check_result(dll.create(name, &qz::IID_IUsbImmunizer, &second), success, "QzCreateObject, IUsbImmunizer");
    immunizer = static_cast<IUsbImmunizer*>(second);
    return static_cast<Primary*>(object);
}

// The order matters: the proxy is started first, the events then bring the module up, the client
// makes its calls through the proxy, and teardown runs the other way round.
void round_trip(const objects& dll, check_post_fn check_post)
{
    freestanding::set_context("usb_immunizer_proxy");
    IUsbImmunizer* proxy_immunizer = nullptr;
    IUsbImmunizerProxy* const proxy =
        create<IUsbImmunizerProxy>(dll, L"usb_immunizer_proxy", &qz::IID_IUsbImmunizerProxy, proxy_immunizer);
    if (!proxy || !proxy_immunizer) return;
    check_result(proxy->Init(&the_service_main), success, "Init with the host's service object");
    freestanding::set_context("usb_immunizer_proxy");
    check_result(proxy->Start(), success, "Start");
    // Slots are counted from the start of the host, so this also shows that Start did not create a
    // second instance.
    check(slot_calls[create_instance_slot] == 1, "Init made one module-service instance");

    drive_info info{true, true};
    // The instance exists but no module has been listed yet, so the call must fail with 2250. The
    // same code is expected again after the suspended event.
    check_result(proxy_immunizer->GetDriveInfo(ready_drive, &info), 2250, "GetDriveInfo before the module connects");

    // The service comes up: the module client asks to connect, then the module is listed.
    raise_event("zorva.connection_available", "{}");
    // The count is read straight after the event, so the module has to call connect before its
    // callback returns.
    check(slot_calls[connect_slot] == 1, "connection_available made the module client connect");
    raise_event("zorva.modules_connection_established", "{\"data\":{\"modules\":[\"usb_immunizer\"]}}");
    // A result callback that nothing waits for is ignored.
    instance_data.registration.result_callback(nullptr, 0, 0, instance_data.registration.context);

    // The fields start as the opposite of the scripted answer, removable true and immunized false.
    // The check below can pass only if the proxy writes both.
    info = {false, true};
    check_result(proxy_immunizer->GetDriveInfo(ready_drive, &info), success, "proxy GetDriveInfo through the plug-in");
    check(info.removable && !info.immunized, "proxy GetDriveInfo gives the module's answer");

    freestanding::set_context("usb_immunizer_client");
    IUsbImmunizer* client_immunizer = nullptr;
    IUsbImmunizerClient* const client =
        create<IUsbImmunizerClient>(dll, L"usb_immunizer_client", &qz::IID_IUsbImmunizerClient, client_immunizer);
    // When either interface is missing this part is skipped, but the event checks and the proxy's
    // teardown still run.
    if (client && client_immunizer) {
        check_result(client->Init(nullptr), success, "Init with the bus library beside the module");
        check_result(client->Start(), success, "Start");
        // The proxy has already reached execute_sync by itself, so the client's request is judged
        // by the increase from this count, not by the total.
        const unsigned module_calls = slot_calls[execute_sync_slot];

        info = {false, true};
        check_result(client_immunizer->GetDriveInfo(ready_drive, &info), success,
                     "GetDriveInfo through bus, proxy and plug-in");
        check(info.removable && !info.immunized, "GetDriveInfo gives the module's answer");
        check(slot_calls[execute_sync_slot] == module_calls + 1, "the request reached the module service");

        info = {true, true};
        // The F: row of the script answers with error code 21. That number has to survive the
        // proxy, the reply message and the client to come back as drive_not_ready.
        check_result(client_immunizer->GetDriveInfo(unready_drive, &info), drive_not_ready,
                     "GetDriveInfo passes the module's error code on");
        // Both fields were set to true just before the call, so a client that cleared or filled
        // the structure on failure would be noticed.
        check(info.removable && info.immunized, "drive_info untouched by a failed GetDriveInfo");

        check_result(client_immunizer->ImmunizeDrive(ready_drive), success,
                     "ImmunizeDrive through bus, proxy and plug-in");

        // The client is shut down while the proxy is still running and subscribed, so the proxy
        // outlives the one who sends to it.
        client->Stop();
        client->UnInit();
    }

    // A module event becomes a post on the channel.
    freestanding::set_context("usb_immunizer_proxy");
    // The JSON path holds two backslashes and decodes to E:\, which is the text of ready_drive
    // that the post must carry.
    raise_event("usb_immunizer.drive_immunized", "{\"data\":{\"path\":\"E:\\\\\"}}");
    // check_post is null if the export was not found. Testing it first turns that into a failed
    // check instead of a call through null.
    check(check_post && check_post("drive_immunized", ready_drive), "drive_immunized posted with the drive");
    raise_event("usb_immunizer.autorun_feature_disabled", "{\"data\":{}}");
    // The null path asks the bus library to confirm that the post has no path at all; this event's
    // data is empty.
    check(check_post && check_post("autorun_feature_disabled", nullptr), "autorun_feature_disabled posted");
    raise_event("zorva.modules_connection_suspended", "{\"data\":{\"modules\":[\"usb_immunizer\"]}}");
    check_result(proxy_immunizer->GetDriveInfo(ready_drive, &info), 2250, "GetDriveInfo once the module is suspended");

    proxy->Stop();
    proxy->UnInit();
    // destroy_instance clears live, so this is false only if UnInit really called it through the
    // function table.
    check(!instance_data.live, "UnInit destroyed the module-service instance");
    check(plugins_out == 0, "UnInit gave the plug-in back");

    if (client) {
        // Each interface pointer is handed back as it was received, one destroy for each create,
        // with the primary interface last.
        dll.destroy(L"usb_immunizer_client", client_immunizer);
        dll.destroy(L"usb_immunizer_client", client);
    }
    dll.destroy(L"usb_immunizer_proxy", proxy_immunizer);
    dll.destroy(L"usb_immunizer_proxy", proxy);
}

}  // namespace

void freestanding::run_checks()
{
    // The agent process has its bus loaded before the proxy starts; the
    // configuration library stays loaded so that its checks can be collected.
    set_context("peer libraries");
    // The later steps need both libraries, so a failure to load either ends the run here, with the
    // failed check already recorded.
    if (!load(bus_library) || !load(config_library)) return;
    // This points into the bus library and stays valid until collect_and_free unloads it, after
    // the round trip has finished.
    const auto check_post = find<check_post_fn>(bus_library, "quoril_peer_check_post");

    set_context("qzusbizcomm.dll");
    if (load(module_library)) {
        objects dll;
        dll.create = find<QzCreateObjectFn>(module_library, "QzCreateObject");
        dll.destroy = find<QzDestroyObjectFn>(module_library, "QzDestroyObject");
        if (dll.create && dll.destroy) round_trip(dll, check_post);
        set_context("qzusbizcomm.dll");
        // The module goes first, while both peers are still loaded, so anything it does on
        // unloading still finds them and is covered by their final checks.
        check(FreeLibrary(module_library.module) != 0, "FreeLibrary");
    }

    set_context("host peers");
    // Checked once the module is gone, so calls made during its shutdown are counted too.
    check_every_slot_called({slot_names, slot_calls, slot_count}, "called by the module:");
    // The peers are unloaded after the module, because their totals should include every object,
    // message and subscription it gave back.
    collect_and_free(bus_library);
    collect_and_free(config_library);
}
