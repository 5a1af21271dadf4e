#pragma once
// The exports of the framework's logging library, jurnix.dll, as this module
// calls them: what a replacement logging library implements. The module binds
// the library by name at run time ("jurnix.dll" already loaded in the process,
// else the file beside the module) and looks each export up by its name; a
// missing export is skipped. It also resolves, but never calls,
// "LogApplySettings", "LogSetSettingsFile", "LogEnable", "LogSetLevel",
// "LogSetPath", "LogSetType", "LogSetMode", "LogSetMaxSize", "LogSetDepth",
// "LogMonitorSettings", "LogGetLevel", "LogTrackEvent" and "LogTrackEventData".
// Freestanding: only <stdint.h>.
#include <stdint.h>

struct HINSTANCE__;  // a module handle (HMODULE), as <windows.h> declares it

namespace logging {

// The level of a record, handed to "LogWrite" by address.
enum class log_level : int32_t { error = 4, warning = 8, info = 16, trace = 32 };

// The kind of a record: a message, or the entry or exit record of a traced call.
enum class log_record_kind : uint16_t { message = 0, enter = 1, leave = 0xFFFF };

extern "C" {
// "LogInit", once right after the library is bound, and "LogDeinit", at
// tear-down: no arguments; a result is ignored.
typedef void (*log_init_fn)();
typedef void (*log_deinit_fn)();
// "LogWrite", for every record: (kind, &level, the writing module's handle,
// function name, format, the format's arguments). The format takes "%s" for a
// wide text, "%hs" for a narrow one and "%d" for an int32_t. Called from any
// thread, concurrently. The result is ignored.
typedef int32_t (*log_write_fn)(uint16_t kind, const int32_t* level, HINSTANCE__* module, const wchar_t* function,
                                const wchar_t* format, ...);
// "LogIsEnabled", when a streamed record is started: non-zero means enabled.
typedef uint8_t (*log_is_enabled_fn)();
// At tear-down, after "LogDeinit": "LogUninitBrevimo", then "LogRemoveModule"
// with the text "logging::CLogDLL::~CLogDLL".
typedef void (*log_uninit_brevimo_fn)();
typedef void (*log_remove_module_fn)(const char* module_name);
}

}  // namespace logging
