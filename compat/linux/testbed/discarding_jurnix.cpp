// A logging library that takes every record and keeps nothing: for fuzz
// targets (which have it format each record) and benchmarks, where logging
// is on but the records do not matter.
// Its exports are jurnix.dll's, and it lies in a folder of its own.
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <iterator>

#include "framework/win32.h"

extern "C" {

int32_t LogInit() { return 0; }
int32_t LogDeinit() { return 0; }
int32_t LogUninitBrevimo() { return 0; }
int32_t LogRemoveModule(const char*) { return 0; }
int32_t LogWrite(uint16_t, const int32_t* level, HMODULE, const wchar_t* function, const wchar_t* format, ...)
{
#ifdef QZ_JURNIX_FORMATS
    wchar_t text[1024];
    va_list arguments;
    va_start(arguments, format);
    if (format) ::_vsnwprintf(text, std::size(text) - 1, format, arguments);
    va_end(arguments);
    if (level) (void)*level;
    if (function) (void)std::wcslen(function);
#else
    (void)level;
    (void)function;
    (void)format;
#endif
    return 0;
}
uint8_t LogIsEnabled() { return 1; }
int32_t LogApplySettings() { return 0; }
int32_t LogSetSettingsFile() { return 0; }
int32_t LogEnable() { return 0; }
int32_t LogSetLevel() { return 0; }
int32_t LogSetPath() { return 0; }
int32_t LogSetType() { return 0; }
int32_t LogSetMode() { return 0; }
int32_t LogSetMaxSize() { return 0; }
int32_t LogSetDepth() { return 0; }
int32_t LogMonitorSettings() { return 0; }
int32_t LogTrackEvent() { return 0; }
int32_t LogTrackEventData() { return 0; }
int32_t LogGetLevel() { return 0; }

}  // extern "C"
