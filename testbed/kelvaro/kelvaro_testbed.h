#pragma once
// What tests can ask of and script in the testbed configuration library,
// kelvaro.dll, and its "productinfo" plug-in.
//
// The plug-in answers get_text from built-in texts: (400, "Desktop") "Default",
// (306, "app") "QzApp", (306, "vaultex") "QzVault"; anything else null. Every
// call it takes is kept as a line: "create productinfo", "Init", "Start",
// "GetInterface iproduct_info", "get_text 400 Desktop", "Stop", "UnInit",
// "destroy productinfo", "unload". A host executable that exports
// kelvaro_testbed_observe receives each line as well.
//
// The plug-in's IQzBaseInterface is a base of its own, at another address than
// its IServPlugin; QzDestroyObject takes back only that pointer (any other is
// refused, kept as "destroy productinfo refused", and nothing is freed).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/win32.h"
#include "loaded_library.h"

extern "C" {

typedef void (*kelvaro_testbed_line_visitor)(const char* line, void* context);
typedef void (*kelvaro_testbed_observe_fn)(const char* line);

typedef void (*KelvaroTestbedCallsFn)(kelvaro_testbed_line_visitor visitor, void* context);
// Back to the built-in texts, no failures, no calls kept.
typedef void (*KelvaroTestbedResetFn)();
// The answer for (group, key) from now on; text null: no answer.
typedef void (*KelvaroTestbedSetTextFn)(int32_t group, const wchar_t* key, const wchar_t* text);
// step "create", "init", "start": that step answers status; "interface": no
// iproduct_info (status ignored). Answers 0, or 87 (ERROR_INVALID_PARAMETER)
// for a step it does not know.
typedef uint32_t (*KelvaroTestbedFailFn)(const char* step, uint32_t status);

}  // extern "C"

namespace kelvaro_testbed {

// Holds kelvaro.dll loaded, so its script and calls outlive the module's own
// load and unload.
class control : public testbed::loaded_library {
public:
    explicit control(const wchar_t* path = L"kelvaro.dll") noexcept : loaded_library(path)
    {
        if (!module_) return;
        calls_ = resolve<KelvaroTestbedCallsFn>("KelvaroTestbedCalls");
        reset_ = resolve<KelvaroTestbedResetFn>("KelvaroTestbedReset");
        set_text_ = resolve<KelvaroTestbedSetTextFn>("KelvaroTestbedSetText");
        fail_ = resolve<KelvaroTestbedFailFn>("KelvaroTestbedFail");
        if (reset_) reset_();
    }
    ~control()
    {
        if (!module_) return;
        if (reset_) reset_();
    }
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    bool ready() const noexcept { return calls_ && reset_ && set_text_ && fail_; }
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        if (calls_) calls_(&collect, &lines);
        return lines;
    }
    void reset() const noexcept
    {
        if (reset_) reset_();
    }
    void set_text(int32_t group, const wchar_t* key, const wchar_t* text) const noexcept
    {
        if (set_text_) set_text_(group, key, text);
    }
    // Throws std::invalid_argument for a step the library does not know, so
    // that the test scripting it fails.
    void fail(const char* step, uint32_t status) const
    {
        if (fail_ && fail_(step, status) != 0)
            throw std::invalid_argument(std::string("kelvaro.dll has no step named \"") + (step ? step : "") + "\"");
    }

private:
    KelvaroTestbedCallsFn calls_ = nullptr;
    KelvaroTestbedResetFn reset_ = nullptr;
    KelvaroTestbedSetTextFn set_text_ = nullptr;
    KelvaroTestbedFailFn fail_ = nullptr;
};

}  // namespace kelvaro_testbed
