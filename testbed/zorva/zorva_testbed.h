#pragma once
// Scripting of the testbed's module-service client plug-in, ZorvaClientPlugin.dll.
//
// The plug-in serves the module "usb_immunizer" in-process. Without a script it
// does the real drive work: "get_drive_info" and "immunize_drive" accept only a
// drive root such as "E:\" (anything else is answered with an "error" of code
// 87), "get_autorun_feature_info" reads the NoDriveTypeAutoRun policy.
// Each instance has its own callback thread; every event is delivered there, in
// order. A new instance raises "zorva.connection_available"; connect raises
// "zorva.modules_connection_established" listing "usb_immunizer".
// The plug-in object's IQzBaseInterface is a second base, at another address
// than its IZorvaClientPlugin.
#include <stdint.h>

#ifdef ZORVA_TESTBED_BUILD
#define ZORVA_TESTBED_API __declspec(dllexport)
#else
#define ZORVA_TESTBED_API __declspec(dllimport)
#endif

extern "C" {

// Back to the defaults above: scripts, counters and the last call are cleared,
// held calls are let go.
ZORVA_TESTBED_API void zorva_testbed_reset();

// Whether new instances raise "zorva.connection_available" (default 1).
ZORVA_TESTBED_API void zorva_testbed_offer_connection(int32_t offer);
// Status that create_instance fails with (0 = it succeeds).
ZORVA_TESTBED_API void zorva_testbed_fail_create(int32_t status);
// Whether get_imported_functions(2) gives the table (default 1).
ZORVA_TESTBED_API void zorva_testbed_offer_table(int32_t offer);

// The next call of method (e.g. "get_drive_info") answers this instead of the
// real service, in the order scripted: a non-zero status is returned by
// execute_sync; otherwise response is the text handed out (null gives a null
// text). With hold set, the call waits until zorva_testbed_release_held or its
// timeout, which it returns as status 1460. Gives 1, or 0 (and scripts nothing)
// for a method the module does not have.
[[nodiscard]] ZORVA_TESTBED_API int32_t zorva_testbed_script(const char* method, int32_t status, const char* response,
                                                             int32_t hold);
ZORVA_TESTBED_API void zorva_testbed_release_held();
// 1 once count calls are held, 0 when timeout_ms passed first.
ZORVA_TESTBED_API int32_t zorva_testbed_wait_held(int32_t count, uint32_t timeout_ms);

// Queues the event on every live instance's callback thread.
ZORVA_TESTBED_API void zorva_testbed_raise_event(const char* name, const char* data);
// 1 once every live instance has delivered all its queued events, 0 on timeout.
ZORVA_TESTBED_API int32_t zorva_testbed_wait_idle(uint32_t timeout_ms);

// "instances" (live), "responses" (handed out, not yet freed), "calls"
// (execute_sync), "connects", "destroyed_busy" (instances given to
// destroy_instance while an execute_sync of theirs still ran; such an instance
// is freed only when that call returns); -1 for another name.
ZORVA_TESTBED_API int32_t zorva_testbed_counter(const char* name);
// The method name and request text of the last execute_sync, NUL-terminated and
// cut to the buffer sizes; returns 0 when there was none.
ZORVA_TESTBED_API int32_t zorva_testbed_last_call(char* method, uint32_t method_size, char* request,
                                                  uint32_t request_size);
}
