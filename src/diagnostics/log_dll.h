#pragma once
// The binding to the framework's logging library, jurnix.dll: one process-wide
// object, bound while at least one holder keeps a reference to it.
#include <cstdint>

#include "diagnostics/log_record.h"
#include "framework/shared_instance.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"

namespace logging {

class CLogDLL {
public:
    CLogDLL() noexcept;  // binds the library (runs inside the binding's spin lock)
    ~CLogDLL();          // tears it down (likewise)
    CLogDLL(const CLogDLL&) = delete;
    CLogDLL& operator=(const CLogDLL&) = delete;

    using proc = void (*)();

    qz::framework::unique_module module;
    proc LogApplySettings = nullptr;
    proc LogSetSettingsFile = nullptr;
    proc LogEnable = nullptr;
    proc LogSetLevel = nullptr;
    proc LogSetPath = nullptr;
    proc LogSetType = nullptr;
    proc LogSetMode = nullptr;
    proc LogSetMaxSize = nullptr;
    proc LogSetDepth = nullptr;
    log_write_fn LogWrite = nullptr;
    log_is_enabled_fn LogIsEnabled = nullptr;
    proc LogMonitorSettings = nullptr;
    log_uninit_brevimo_fn LogUninitBrevimo = nullptr;
    proc LogTrackEvent = nullptr;
    proc LogTrackEventData = nullptr;
    log_remove_module_fn LogRemoveModule = nullptr;
    proc LogGetLevel = nullptr;
};

using log_dll_ref = qz::framework::instance_ref<CLogDLL>;
using log_dll_instance = qz::framework::shared_instance<CLogDLL>;

}  // namespace logging
