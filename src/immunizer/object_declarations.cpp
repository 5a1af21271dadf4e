// The two objects the factory hands out, registered in this order at load and
// unregistered in reverse order at unload.
#include "framework/exported_singleton_declaration.h"
#include "immunizer/qzusbizclient_impl.h"
#include "immunizer/qzusbizproxy_impl.h"

namespace {

qz::framework::ExportedSingletonDeclaration<qzusbizclient_impl> client_declaration(L"usb_immunizer_client");
qz::framework::ExportedSingletonDeclaration<qzusbizproxy_impl> proxy_declaration(L"usb_immunizer_proxy");

}  // namespace
