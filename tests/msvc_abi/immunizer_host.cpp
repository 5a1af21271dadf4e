// A host of the module as the platform's own compiler builds one (MSVC ABI):
// it knows the module only by its two exports and the interface headers, and
// goes through every interface and slot that a host uses.
#include "freestanding_runtime.h"
#include "qzusbizcomm/interfaces.h"

using freestanding::check;
using freestanding::check_result;

namespace {

constexpr uint32_t success = 0;
constexpr uint32_t not_found = 1168;

// Results in this set-up: nothing but the module beside the host (no bus
// library, no logging library) and a null service object.
struct operation_results {
    uint32_t init;             // Init(service_main)
    uint32_t drive_info_null;  // GetDriveInfo(null drive, &info)
    uint32_t drive_info;       // GetDriveInfo(L"E:\\", &info), not initialised
    uint32_t immunize_null;    // ImmunizeDrive(null drive)
    uint32_t immunize;         // ImmunizeDrive(L"E:\\"), not initialised
};

// Client: no bus library beside the module (1201); a request without a bus
// cannot create its message (31).
constexpr operation_results client_results = {1201, 87, 31, 87, 31};
// Proxy: no service object (87); its module client is not connected (2250).
constexpr operation_results proxy_results = {87, 87, 2250, 87, 2250};

// Equal to the IUsbImmunizer identifier in its first 8 bytes only.
constexpr qz::interface_id near_miss_id{qz::IID_IUsbImmunizer.data1,
                                        qz::IID_IUsbImmunizer.data2,
                                        qz::IID_IUsbImmunizer.data3,
                                        {0x18, 0xB8, 0xC2, 0x18, 0x4C, 0x46, 0xEB, 0xAB}};

constexpr wchar_t test_drive[] = L"E:\\";

struct module_exports {
    void* module;
    QzCreateObjectFn create;
    QzDestroyObjectFn destroy;
};
module_exports dll{};

bool load_module()
{
    freestanding::set_context("qzusbizcomm.dll");
    wchar_t path[1024];
    if (!check(freestanding::path_beside_executable(L"qzusbizcomm.dll", path, 1024), "path beside the host"))
        return false;
    dll.module = LoadLibraryW(path);
    if (!check(dll.module != nullptr, "LoadLibraryW")) return false;
    dll.create = reinterpret_cast<QzCreateObjectFn>(GetProcAddress(dll.module, "QzCreateObject"));
    dll.destroy = reinterpret_cast<QzDestroyObjectFn>(GetProcAddress(dll.module, "QzDestroyObject"));
    const bool create_found = check(dll.create != nullptr, "export QzCreateObject");
    const bool destroy_found = check(dll.destroy != nullptr, "export QzDestroyObject");
    return create_found && destroy_found;
}

// QzCreateObject for an identifier the object does not offer: 1168 and null.
void check_refused(const wchar_t* name, const qz::interface_id* iid, const char* what)
{
    void* object = &dll;
    check_result(dll.create(name, iid, &object), not_found, "QzCreateObject refuses", what);
    check(object == nullptr, "QzCreateObject stores null when it refuses", what);
}

void check_unknown_names()
{
    freestanding::set_context("factory");
    check_refused(L"USB_IMMUNIZER_CLIENT", &qz::IID_IUsbImmunizerClient, "a name in capitals");
    check_refused(L"usb_immunizer", &qz::IID_IQzBaseInterface, "an unregistered name");
}

// Every vtable slot a host may reach leads into the module's code. Slots are
// only looked at, not called: Destroy and the deleting destructor would delete
// an instance that the factory owns.
void check_slots(const void* interface_pointer, const char* const* slot_names, int slots, const char* what)
{
    void* const* const vtable = *static_cast<void* const* const*>(interface_pointer);
    for (int slot = 0; slot < slots; ++slot)
        check(freestanding::module_of(vtable[slot]) == dll.module, what, slot_names[slot]);
}

void check_drive_operations(IUsbImmunizer* immunizer, const operation_results& results, const char* when)
{
    freestanding::note("drive operations", when);
    drive_info info;
    unsigned char* const raw = reinterpret_cast<unsigned char*>(&info);
    raw[0] = raw[1] = 0xA5;
    uint32_t result = immunizer->GetDriveInfo(nullptr, &info);
    check_result(result, results.drive_info_null, "GetDriveInfo(null drive)");
    result = immunizer->GetDriveInfo(test_drive, &info);
    check_result(result, results.drive_info, "GetDriveInfo(E:\\)");
    check(raw[0] == 0xA5 && raw[1] == 0xA5, "drive_info untouched by failed GetDriveInfo calls");
    check_result(immunizer->ImmunizeDrive(nullptr), results.immunize_null, "ImmunizeDrive(null drive)");
    check_result(immunizer->ImmunizeDrive(test_drive), results.immunize, "ImmunizeDrive(E:\\)");
}

struct object_case {
    const char* label;
    const wchar_t* name;
    const qz::interface_id* own;  // identifier of the primary interface
    const char* own_name;
    const qz::interface_id* foreign;  // the other object's: not offered
    const char* foreign_name;
    const operation_results* results;
    void* service_main;  // what Init is given
};

template <class Primary>
void exercise(const object_case& c)
{
    freestanding::set_context(c.label);
    void* object = nullptr;
    if (!check_result(dll.create(c.name, c.own, &object), success, "QzCreateObject", c.own_name)) return;
    if (!check(object != nullptr, "QzCreateObject stores the object", c.own_name)) return;
    Primary* const primary = static_cast<Primary*>(object);
    IServPlugin* const plugin = primary;
    IQzBaseInterface* const base = primary;

    void* second = nullptr;
    check_result(dll.create(c.name, &qz::IID_IUsbImmunizer, &second), success, "QzCreateObject", "IUsbImmunizer");
    if (!check(second != nullptr && second != object, "IUsbImmunizer pointer differs from the primary one")) {
        if (second) dll.destroy(c.name, second);
        dll.destroy(c.name, object);
        return;
    }
    // Where this compiler puts the IUsbImmunizer part is where the module put it.
    check(static_cast<IUsbImmunizer*>(primary) == second, "IUsbImmunizer part at the offset this ABI expects");
    IUsbImmunizer* const immunizer = static_cast<IUsbImmunizer*>(second);

    struct query {
        const qz::interface_id* iid;
        const char* name;
        void* answer;
    };
    const query queries[] = {
        {&qz::IID_IQzBaseInterface, "IQzBaseInterface", object},
        {&qz::IID_IServPlugin, "IServPlugin", object},
        {c.own, c.own_name, object},
        {&qz::IID_IUsbImmunizer, "IUsbImmunizer", second},
        {c.foreign, c.foreign_name, nullptr},
        {&near_miss_id, "(IUsbImmunizer's first 8 bytes only)", nullptr},
    };
    for (const query& q : queries) {
        check(primary->GetInterface(q.iid) == q.answer, "GetInterface through the primary interface:", q.name);
        check(plugin->GetInterface(q.iid) == q.answer, "GetInterface through IServPlugin:", q.name);
        check(base->GetInterface(q.iid) == q.answer, "GetInterface through IQzBaseInterface:", q.name);
        if (!q.answer) {
            check_refused(c.name, q.iid, q.name);
            continue;
        }
        void* again = nullptr;
        check_result(dll.create(c.name, q.iid, &again), success, "QzCreateObject", q.name);
        check(again == q.answer, "QzCreateObject gives the same instance:", q.name);
        if (again) dll.destroy(c.name, again);
    }

    static const char* const primary_slots[] = {"GetInterface", "Init", "UnInit", "Start", "Stop", "Destroy"};
    check_slots(object, primary_slots, 6, "primary vtable slot in the module:");
    static const char* const immunizer_slots[] = {"deleting destructor", "GetDriveInfo", "ImmunizeDrive"};
    check_slots(second, immunizer_slots, 3, "IUsbImmunizer vtable slot in the module:");

    check_drive_operations(immunizer, *c.results, "before Init");
    check_result(plugin->Init(c.service_main), c.results->init, "Init");
    check_result(plugin->Start(), success, "Start");
    check_drive_operations(immunizer, *c.results, "after Init");
    plugin->Stop();
    plugin->UnInit();
    check(true, "Stop and UnInit return");

    dll.destroy(c.name, second);
    dll.destroy(c.name, object);

    // The last give-back deleted the instance; a new one comes on demand.
    void* fresh = nullptr;
    check_result(dll.create(c.name, &qz::IID_IUsbImmunizer, &fresh), success,
                 "QzCreateObject after the last give-back");
    if (fresh) dll.destroy(c.name, fresh);
}

void check_both_at_once()
{
    freestanding::set_context("both objects");
    void* client = nullptr;
    void* proxy = nullptr;
    check_result(dll.create(L"usb_immunizer_client", &qz::IID_IServPlugin, &client), success, "QzCreateObject client");
    check_result(dll.create(L"usb_immunizer_proxy", &qz::IID_IServPlugin, &proxy), success, "QzCreateObject proxy");
    check(client != nullptr && proxy != nullptr && client != proxy, "two distinct objects");
    if (proxy) dll.destroy(L"usb_immunizer_proxy", proxy);
    if (client) dll.destroy(L"usb_immunizer_client", client);
}

}  // namespace

void freestanding::run_checks()
{
    if (!load_module()) return;
    check_unknown_names();
    exercise<IUsbImmunizerClient>({"usb_immunizer_client", L"usb_immunizer_client", &qz::IID_IUsbImmunizerClient,
                                   "IUsbImmunizerClient", &qz::IID_IUsbImmunizerProxy, "IUsbImmunizerProxy",
                                   &client_results, nullptr});
    exercise<IUsbImmunizerProxy>({"usb_immunizer_proxy", L"usb_immunizer_proxy", &qz::IID_IUsbImmunizerProxy,
                                  "IUsbImmunizerProxy", &qz::IID_IUsbImmunizerClient, "IUsbImmunizerClient",
                                  &proxy_results, nullptr});
    check_both_at_once();
    freestanding::set_context("qzusbizcomm.dll");
    check(FreeLibrary(dll.module) != 0, "FreeLibrary");
}
