// A host of the module, in a process of its own, that leaves early with live
// initialised objects (both objects, over the testbed):
//   unload_host exit_idle|exit_busy   exits with exit_code while they live
//                                     (busy: with requests in flight)
//   unload_host free_idle|free_busy   frees the module while they live, lets
//                                     the requests end, loads it again, uses
//                                     it and gives everything back; exits 0
//   unload_host give_back_idle|_busy  frees the module while they live, lets
//                                     the requests end, uninitialises them and
//                                     gives them back through the factory of
//                                     the freed load; exits 0 once the module
//                                     has been unloaded
//   unload_host rounds                100 rounds of load, both objects, Init, a
//                                     request, UnInit, give back and FreeLibrary;
//                                     prints the process's handles, threads and
//                                     private bytes at rounds 10 and 100 and
//                                     exits 0 when none grew
// A fault anywhere, the module's detach included, ends the process with
// fault_code; a failed step with 1 (and what failed on stderr).
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "quoril_testbed.h"
#include "qzusbizcomm/interfaces.h"
#include "unload_host.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

namespace {

using namespace qz::testing::unload_host;

constexpr wchar_t client_name[] = L"usb_immunizer_client";
constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
constexpr char drive_answer[] = R"({"data":{"removable":true,"immunized":false}})";
constexpr int requests_in_flight = 2;

// The loader swallows a fault in a module's detach: it is caught first here.
LONG CALLBACK end_on_fault(EXCEPTION_POINTERS* exception)
{
    switch (exception->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
        std::fprintf(stderr, "unload_host: fault 0x%08lx\n", exception->ExceptionRecord->ExceptionCode);
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), fault_code);
        break;
    default: break;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int failed(const char* step)
{
    std::fprintf(stderr, "unload_host: %s\n", step);
    std::fflush(stderr);
    return 1;
}

// The module as the host loaded it, and its factory.
struct loaded_module {
    qz::framework::unique_module module;
    QzCreateObjectFn create = nullptr;
    QzDestroyObjectFn destroy = nullptr;

    bool load()
    {
        module.reset(::LoadLibraryW(L"qzusbizcomm.dll"));
        if (!module) return false;
        create = qz::framework::proc<QzCreateObjectFn>(module, "QzCreateObject");
        destroy = qz::framework::proc<QzDestroyObjectFn>(module, "QzDestroyObject");
        return create && destroy;
    }
    IServPlugin* object(const wchar_t* name) const
    {
        void* object = nullptr;
        return create(name, &qz::IID_IServPlugin, &object) == 0 ? static_cast<IServPlugin*>(object) : nullptr;
    }
};

IUsbImmunizer* drives_of(IServPlugin* client)
{
    return static_cast<IUsbImmunizer*>(client->GetInterface(&qz::IID_IUsbImmunizer));
}

bool request_succeeds(IUsbImmunizer* drives)
{
    drive_info info{};
    return drives->GetDriveInfo(L"C:\\", &info) == 0;
}

// The process's figures that a round could leave behind.
struct footprint {
    long handles = 0;
    long threads = 0;
    long long private_bytes = 0;
};

footprint measure()
{
    footprint into;
    // Wine answers GetProcessHandleCount with 0: every handle value is probed instead.
    DWORD counted = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &counted) && counted != 0) {
        into.handles = static_cast<long>(counted);
    } else {
        DWORD flags = 0;
        for (uintptr_t value = 4; value < (uintptr_t{1} << 18); value += 4)
            into.handles += ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    }
    const qz::framework::unique_handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = ::Thread32First(snapshot.get(), &thread); more; more = ::Thread32Next(snapshot.get(), &thread))
        into.threads += thread.th32OwnerProcessID == ::GetCurrentProcessId();
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                               sizeof memory))
        into.private_bytes = static_cast<long long>(memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage);
    return into;
}

// One host's whole use of the module, from its load to its unload.
bool round_trip(zorva_testbed::host_serv_main& serv_main)
{
    loaded_module module;
    if (!module.load()) return false;
    IServPlugin* const proxy = module.object(proxy_name);
    IServPlugin* const client = module.object(client_name);
    bool ok = proxy && client;
    ok = ok && proxy->Init(&serv_main) == 0 && zorva_testbed_wait_idle(wait_ms) == 1;
    ok = ok && client->Init(nullptr) == 0 && request_succeeds(drives_of(client));
    if (client) client->UnInit();
    if (proxy) proxy->UnInit();
    if (client) module.destroy(client_name, client);
    if (proxy) module.destroy(proxy_name, proxy);
    module.module.reset();
    return ok && !::GetModuleHandleW(L"qzusbizcomm.dll");
}

int rounds()
{
    constexpr int first_counted = 10;
    constexpr int last = 100;
    // Loaded for the whole run: its own cache of the first use is not the module's.
    const qz::framework::unique_module winmm(::LoadLibraryW(L"winmm.dll"));
    zorva_testbed_reset();
    quoril_testbed::control bus;
    if (!bus.ready() || !bus.open_channel("cl.qzagent.explorer.actions")) return failed("the testbed bus");
    zorva_testbed::host_serv_main serv_main;
    footprint at_first;
    for (int round = 1; round <= last; ++round) {
        if (!round_trip(serv_main)) return failed("a round");
        bus.clear();  // the testbed's record of the calls is not the module's
        if (round == first_counted) at_first = measure();
    }
    const footprint at_last = measure();
    const int counted = last - first_counted;
    std::printf("round %d: %ld handles, %ld threads, %lld private bytes\n", first_counted, at_first.handles,
                at_first.threads, at_first.private_bytes);
    std::printf("round %d: %ld handles, %ld threads, %lld private bytes\n", last, at_last.handles, at_last.threads,
                at_last.private_bytes);
    // Flat: under one handle per ten rounds and 8 KiB a round, no thread more.
    const bool flat = (at_last.handles - at_first.handles) * 10 < counted && at_last.threads <= at_first.threads &&
                      at_last.private_bytes - at_first.private_bytes < counted * 8192LL;
    return flat ? 0 : failed("the rounds left something behind");
}

int run(const char* mode)
{
    if (std::strcmp(mode, "rounds") == 0) return rounds();
    const std::string_view kind(mode);
    const bool exits = kind.starts_with("exit_");
    const bool gives_back = kind.starts_with("give_back_");
    const bool busy = kind.ends_with("_busy");
    if (!(exits || gives_back || kind.starts_with("free_")) || !(busy || kind.ends_with("_idle")))
        return failed(
            "usage: unload_host rounds|exit_idle|exit_busy|free_idle|free_busy|give_back_idle|give_back_busy");

    zorva_testbed_reset();
    // The agent's host: the bus beside the executable, the channel open.
    quoril_testbed::control bus;
    if (!bus.ready() || !bus.open_channel("cl.qzagent.explorer.actions")) return failed("the testbed bus");
    zorva_testbed::host_serv_main serv_main;

    loaded_module first;
    if (!first.load()) return failed("qzusbizcomm.dll");
    IServPlugin* const proxy = first.object(proxy_name);
    IServPlugin* const client = first.object(client_name);
    if (!proxy || !client) return failed("the objects");
    if (proxy->Init(&serv_main) != 0 || zorva_testbed_wait_idle(wait_ms) != 1) return failed("the proxy's Init");
    if (client->Init(nullptr) != 0) return failed("the client's Init");
    IUsbImmunizer* const drives = drives_of(client);
    for (int request = 0; request < 3; ++request)
        if (!request_succeeds(drives)) return failed("a request before");

    std::vector<std::thread> requesters;
    std::vector<char> answered(busy ? requests_in_flight : 0, 0);
    if (busy) {
        for (int request = 0; request < requests_in_flight; ++request)
            if (zorva_testbed_script("get_drive_info", 0, drive_answer, 1) != 1) return failed("the held script");
        for (int request = 0; request < requests_in_flight; ++request)
            requesters.emplace_back([&, request] { answered[request] = request_succeeds(drives); });
        if (zorva_testbed_wait_held(requests_in_flight, wait_ms) != 1) return failed("the requests in flight");
    }

    if (exits) {
        std::fflush(nullptr);
        ::ExitProcess(exit_code);  // nothing of the host is torn down: the threads are mid-request
    }

    // By hand: what is tested is the host's own FreeLibrary while the objects live.
    if (!::FreeLibrary(first.module.release())) return failed("FreeLibrary");
    zorva_testbed_release_held();
    for (std::thread& requester : requesters) requester.join();
    for (const char ok : answered)
        if (!ok) return failed("a request in flight");

    if (gives_back) {
        // Through the factory taken before the FreeLibrary, with no new load.
        client->UnInit();
        proxy->UnInit();
        first.destroy(client_name, client);
        first.destroy(proxy_name, proxy);
        if (::GetModuleHandleW(L"qzusbizcomm.dll")) return failed("the module stayed loaded");
        return 0;
    }

    loaded_module again;
    if (!again.load()) return failed("qzusbizcomm.dll again");
    IServPlugin* const client_again = again.object(client_name);
    if (!client_again || client_again->Init(nullptr) != 0) return failed("the client again");
    if (!request_succeeds(drives_of(client_again))) return failed("a request after");

    // Everything back, the first creations included (through the second load's
    // factory); the library is freed last, with its owner.
    client_again->UnInit();
    client->UnInit();
    proxy->UnInit();
    again.destroy(client_name, client_again);
    again.destroy(client_name, client);
    again.destroy(proxy_name, proxy);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::AddVectoredExceptionHandler(1, &end_on_fault);
    const int code = run(argc == 2 ? argv[1] : "");
    std::fflush(nullptr);
    return code;
}
