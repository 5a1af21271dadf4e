// A host built for the MSVC ABI that links the kit's import library,
// qzusbizcomm.lib, and calls the exports as declared in exports.h: the loader
// maps the module beside it when the program starts.
#include "freestanding_runtime.h"
#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"

using freestanding::check;
using freestanding::check_result;

void freestanding::run_checks()
{
    freestanding::set_context("qzusbizcomm.lib");
    void* object = nullptr;
    check_result(QzCreateObject(L"usb_immunizer_client", &qz::IID_IUsbImmunizerClient, &object), 0, "QzCreateObject",
                 "usb_immunizer_client");
    if (check(object != nullptr, "client object")) {
        auto* const client = static_cast<IUsbImmunizerClient*>(object);
        check(client->GetInterface(&qz::IID_IServPlugin) == object, "GetInterface", "IServPlugin");
        QzDestroyObject(L"usb_immunizer_client", object);
    }
    object = &object;
    check_result(QzCreateObject(L"USB_IMMUNIZER_CLIENT", &qz::IID_IQzBaseInterface, &object), 1168, "QzCreateObject",
                 "a name in capitals");
    check(object == nullptr, "no object for an unknown name");
}
