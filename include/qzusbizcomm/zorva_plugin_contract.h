#pragma once
// What the host's module-service client plug-in, "ZorvaClientPlugin", offers;
// the proxy reaches it through the host's plug-in locator (service_main.h).
// These declarations cross module boundaries: plain C types, no virtual
// destructors, no struct returns, no overloaded virtuals.
// Freestanding: only <stdint.h> and the object model's declarations.
#include <stdint.h>

#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/service_main.h"

namespace zorva {

// {25034A93-0E73-88AF-444F-7017DF4DDB9A}
inline constexpr qz::interface_id IID_ZorvaClientPlugin{
    0x25034A93, 0x0E73, 0x88AF, {0x44, 0x4F, 0x70, 0x17, 0xDF, 0x4D, 0xDB, 0x9A}};
inline constexpr const wchar_t* zorva_client_plugin_name = L"ZorvaClientPlugin";
inline constexpr uint32_t imported_functions_version = 2;

namespace client {

typedef int32_t zorva_error_code;  // 0 = success

// The statuses a caller gives itself when it cannot make a call of the table.
namespace status {
inline constexpr zorva_error_code unavailable = 3;    // no table entry or no instance
inline constexpr zorva_error_code not_connected = 4;  // the module is not connected
inline constexpr zorva_error_code bad_timeout = 9;    // the timeout does not fit 32 bits
}  // namespace status

struct instance;  // opaque; made by create_instance, given back to destroy_instance

// Both texts are non-null UTF-8 and valid for the call only.
typedef void (*event_callback_fn)(const char* name, const char* data, void* context);
// value is meant only when status is 0.
typedef void (*result_callback_fn)(const void* request, zorva_error_code status, uint64_t value, void* context);

struct listener_registration {
    uint64_t kind;        // always 1
    const char* options;  // JSON text, always "{}"
    void* context;
    event_callback_fn event_callback;
    result_callback_fn result_callback;
};

typedef zorva_error_code (*create_instance_fn)(const listener_registration* registration, instance** out,
                                               uint32_t flags);
// Returns only when no callback of the instance runs and none will start.
typedef void (*destroy_instance_fn)(instance* target);
typedef zorva_error_code (*connect_fn)(instance* target, uint32_t flags);
// On 0 the response text (null allowed) belongs to the caller until given to free_response.
typedef zorva_error_code (*execute_sync_fn)(instance* target, const char* method, const char* request,
                                            uint32_t timeout_ms, const char** response);
typedef void (*free_response_fn)(const char* response);

// Copied by the caller as soon as it is handed out.
struct imported_functions {
    create_instance_fn create_instance;
    destroy_instance_fn destroy_instance;
    connect_fn connect;
    execute_sync_fn execute_sync;
    void* reserved;  // never called
    free_response_fn free_response;
};

}  // namespace client
}  // namespace zorva

// The plug-in as the host's locator hands it out.
class IZorvaClientPlugin : public IQzBaseInterface {
public:
    // Null when the plug-in does not offer that version of the table.
    virtual const zorva::client::imported_functions* get_imported_functions(uint32_t version) = 0;

protected:
    ~IZorvaClientPlugin() = default;
};
