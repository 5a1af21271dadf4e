// client_host.exe: a minimal host of the client object, "usb_immunizer_client".
//
//   client_host <drive root> [immunize]      e.g.  client_host E:\ immunize
//
// Asks the agent (a process hosting the proxy object, such as proxy_host.exe)
// whether the drive is removable and immunized, and immunizes it when asked to.
// Beside this program: qzusbizcomm.dll, and beside that the bus library
// quoril.dll with the configuration library kelvaro.dll (the logging library
// jurnix.dll is optional). This host links the import library, so the loader
// maps qzusbizcomm.dll at start; proxy_host.cpp shows the run-time way
// (LoadLibraryW and GetProcAddress).
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace {

constexpr wchar_t client_name[] = L"usb_immunizer_client";

int report(const char* step, uint32_t code)
{
    fprintf(stderr, "client_host: %s failed: %u\n", step, static_cast<unsigned>(code));
    return code == 0 ? 1 : static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && wcscmp(argv[2], L"immunize") != 0)) {
        fputs("usage: client_host <drive root> [immunize]\n", stderr);
        return qz::result::bad_argument;
    }
    const wchar_t* const drive = argv[1];

    // One counted instance per name and process: every successful
    // QzCreateObject is given back with QzDestroyObject, under the same name.
    void* object = nullptr;
    if (const uint32_t status = QzCreateObject(client_name, &qz::IID_IUsbImmunizerClient, &object); status != 0)
        return report("QzCreateObject", status);
    auto* const client = static_cast<IUsbImmunizerClient*>(object);
    // The drive operations live on a second interface at another address:
    // ask for it, never cast to it.
    auto* const drives = static_cast<IUsbImmunizer*>(client->GetInterface(&qz::IID_IUsbImmunizer));

    int exit_code = 0;
    // Init loads the bus library beside the module and configures this
    // process's application on the bus; the client ignores Init's argument.
    if (const uint32_t status = client->Init(nullptr); status != 0) {
        exit_code = report("Init", status);  // 1201: quoril.dll missing or the channel not set up
    } else {
        client->Start();
        drive_info info{};
        // Each request waits up to 5 seconds for the agent's reply.
        if (const uint32_t status = drives->GetDriveInfo(drive, &info); status != 0) {
            exit_code = report("GetDriveInfo", status);  // 1236: no agent answered
        } else {
            printf("client_host: %ls  removable: %s  immunized: %s\n", drive, info.removable ? "yes" : "no",
                   info.immunized ? "yes" : "no");
        }
        if (exit_code == 0 && argc == 3) {
            if (const uint32_t status = drives->ImmunizeDrive(drive); status != 0) {
                exit_code = report("ImmunizeDrive", status);
            } else if (drives->GetDriveInfo(drive, &info) == 0) {
                printf("client_host: %ls  immunized: %s\n", drive, info.immunized ? "yes" : "no");
            }
        }
        // No request may be in flight any more: this is the last UnInit.
        client->Stop();
        client->UnInit();
    }
    // Given back through the factory, not through Destroy.
    QzDestroyObject(client_name, client);
    return exit_code;
}
