/*
 * Binds the logging library at run time and tears it down again. The constructor finds or loads
 * the library, initialises it and fills the function pointers; the destructor runs the shutdown
 * exports before freeing it. Without the library, LogWrite still points to a local stand-by, and
 * the other pointers stay null.
 */
#include "diagnostics/log_dll.h"

#include <cstring>
#include <cwchar>

#include "framework/this_module.h"
#include "framework/unique_resource.h"

namespace logging {
namespace {

// Keeps LogWrite callable when there is no library or no such export; it drops the record and
// ignores its arguments.
extern "C" int32_t fallback_log_write(uint16_t, const int32_t*, HMODULE, const wchar_t*, const wchar_t*, ...)
{
    return static_cast<int32_t>(0x80004002);  // E_NOINTERFACE
}

template <class Fn>
void resolve(const qz::framework::unique_module& module, const char* name, Fn& target) noexcept
{
    target = qz::framework::proc<Fn>(module, name);
}

HMODULE load_logging_library() noexcept
{
    HMODULE module = nullptr;
    // A copy already in the process is preferred. Flags of 0 add a reference to it, which the
    // owner's later release balances.
    if (::GetModuleHandleExW(0, L"jurnix.dll", &module) && module) return module;

    constexpr DWORD buffer_size = 32767;
    static wchar_t path[buffer_size];  // only touched under the binding's spin lock
    std::memset(path, 0, sizeof path);
    const DWORD length = ::GetModuleFileNameW(qz::framework::this_module(), path, buffer_size);
    if (length == 0) return nullptr;
    wchar_t* const backslash = std::wcsrchr(path, L'\\');
    if (!backslash) return nullptr;
    constexpr wchar_t file_name[] = L"\\jurnix.dll";
    const size_t room = buffer_size - static_cast<size_t>(backslash - path);
    // The name has 11 characters, so 12 places are needed with the NUL. At exactly 12 the copy
    // below writes 11 characters and no NUL, and the zero in the last element ends the text.
    if (room <= std::wcslen(file_name)) return nullptr;
    std::wcsncpy(backslash, file_name, room - 1);
    return ::LoadLibraryW(path);
}

}  // namespace

CLogDLL::CLogDLL() noexcept
{
    module.reset(load_logging_library());
    if (!module) {
        LogWrite = fallback_log_write;
        return;
    }
    log_init_fn log_init = nullptr;
    resolve(module, "LogInit", log_init);
    if (log_init) log_init();

    resolve(module, "LogApplySettings", LogApplySettings);
    resolve(module, "LogSetSettingsFile", LogSetSettingsFile);
    resolve(module, "LogEnable", LogEnable);
    resolve(module, "LogSetLevel", LogSetLevel);
    resolve(module, "LogSetPath", LogSetPath);
    resolve(module, "LogSetType", LogSetType);
    resolve(module, "LogSetMode", LogSetMode);
    resolve(module, "LogSetMaxSize", LogSetMaxSize);
    resolve(module, "LogSetDepth", LogSetDepth);
    resolve(module, "LogWrite", LogWrite);
    resolve(module, "LogIsEnabled", LogIsEnabled);
    resolve(module, "LogMonitorSettings", LogMonitorSettings);
    resolve(module, "LogGetLevel", LogGetLevel);
    resolve(module, "LogUninitBrevimo", LogUninitBrevimo);
    resolve(module, "LogTrackEvent", LogTrackEvent);
    resolve(module, "LogTrackEventData", LogTrackEventData);
    resolve(module, "LogRemoveModule", LogRemoveModule);
    // An export that was not found leaves null, so callers must test the other pointers before a
    // call.
    if (!LogWrite) LogWrite = fallback_log_write;
}

CLogDLL::~CLogDLL()
{
    if (!module) return;
    log_deinit_fn log_deinit = nullptr;
    resolve(module, "LogDeinit", log_deinit);
    if (log_deinit) log_deinit();
    if (LogUninitBrevimo) LogUninitBrevimo();
    if (LogRemoveModule) LogRemoveModule("logging::CLogDLL::~CLogDLL");
    // Comes last because the exports called above are code inside the library.
    module.reset();
}

}  // namespace logging
