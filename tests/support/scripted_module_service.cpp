/*
 * Stands in for both the host and the plug-in by answering from values the caller sets. The
 * constructor publishes the object and fills the function table; a client then reaches the plug-in
 * through find_plugin, takes the table from get_imported_functions and registers its listener with
 * create_instance. From then on execute_sync returns the scripted answer and raise calls the
 * listener directly.
 */
#include "scripted_module_service.h"

#include <cstring>

namespace qz_fuzz {

using namespace zorva::client;

namespace {

scripted_module_service* current = nullptr;  // one service at a time

zorva_error_code create_instance(const listener_registration* registration, instance** out, uint32_t)
{
    // The registration is copied, and the service's own address serves as the instance handle,
    // which execute_sync casts back.
    current->registration = *registration;
    *out = reinterpret_cast<instance*>(current);
    return 0;
}
void destroy_instance(instance*) { current->registration = {}; }
zorva_error_code connect(instance*, uint32_t) { return 0; }
zorva_error_code execute_sync(instance* target, const char*, const char*, uint32_t, const char** response)
{
    auto* const service = reinterpret_cast<scripted_module_service*>(target);
    // On a nonzero status the caller's response pointer is left unwritten.
    if (service->status != 0) return service->status;
    *response = service->response;
    return 0;
}
void free_response(const char*) {}

}  // namespace

scripted_module_service::scripted_module_service() noexcept
{
    current = this;
    table = {create_instance, destroy_instance, connect, execute_sync, nullptr, free_response};
}

// Only the pointer is kept, so text must stay valid while execute_sync may return it.
void scripted_module_service::answer(int32_t answer_status, const char* text) noexcept
{
    status = answer_status;
    response = text;
}

void scripted_module_service::raise(const char* name, const char* data) noexcept
{
    // Before create_instance and after destroy_instance the callback is null and the event is
    // dropped.
    if (registration.event_callback) registration.event_callback(name, data, registration.context);
}

void scripted_module_service::connect_module() noexcept
{
    raise("zorva.connection_available", "{}");
    raise("zorva.modules_connection_established", R"({"data":{"modules":["usb_immunizer"]}})");
}

void* scripted_module_service::GetInterface(const qz::interface_id* iid)
{
    if (iid && qz::same_id(*iid, qz::IID_IQzBaseInterface)) return static_cast<ServMain*>(this);
    return nullptr;
}

int32_t scripted_module_service::find_plugin(const wchar_t* name, const qz::interface_id* iid, void** plugin)
{
    if (!name || !iid || !plugin || std::wcscmp(name, zorva::zorva_client_plugin_name) != 0 ||
        !qz::same_id(*iid, zorva::IID_ZorvaClientPlugin))
        return 1168;
    *plugin = static_cast<IZorvaClientPlugin*>(this);
    return 0;
}

const imported_functions* scripted_module_service::get_imported_functions(uint32_t version)
{
    return version == zorva::imported_functions_version ? &table : nullptr;
}

}  // namespace qz_fuzz
