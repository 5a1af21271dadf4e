#pragma once
// What jurnix.dll received, read back by tests.
//
// While capture is on (QZ_TESTBED_CAPTURE, which CTest sets for every test),
// the library keeps every LogWrite record and every lifecycle call (LogInit,
// LogDeinit, LogUninitBrevimo, LogRemoveModule) in one numbered sequence, so a
// test can check what came before what; of each, the newest
// jurnix_capture_most_kept only. The C exports
// below are the whole interface; jurnix::capture is a small RAII helper over
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/win32.h"
#include "loaded_library.h"

constexpr size_t jurnix_capture_most_kept = 32768;

extern "C" {

// One LogWrite call. The texts are valid only during the visitor call.
struct jurnix_record {
    uint32_t sequence;  // shared with jurnix_call
    uint32_t thread_id;
    uint16_t kind;  // 0 message, 1 enter, 0xFFFF leave
    int32_t level;  // *level as passed (0 when the pointer was null)
    HMODULE module;
    const wchar_t* function;  // "" when null
    const wchar_t* format;    // "" when null
    const wchar_t* text;      // the format applied to its arguments
};

// One lifecycle call.
struct jurnix_call {
    uint32_t sequence;
    uint32_t thread_id;
    const wchar_t* name;   // L"LogInit", L"LogDeinit", L"LogUninitBrevimo", L"LogRemoveModule"
    const char* argument;  // LogRemoveModule's argument, "" for the others
};

typedef void (*jurnix_record_visitor)(const jurnix_record* record, void* context);
typedef void (*jurnix_call_visitor)(const jurnix_call* call, void* context);

// Visit everything kept so far, oldest first, under the library's lock (a
// visitor must not call back into the library).
typedef void (*JurnixCaptureRecordsFn)(jurnix_record_visitor visitor, void* context);
typedef void (*JurnixCaptureCallsFn)(jurnix_call_visitor visitor, void* context);
// Forget every record and call.
typedef void (*JurnixCaptureClearFn)();
// What LogIsEnabled answers from now on (initially true).
typedef void (*JurnixCaptureSetEnabledFn)(bool enabled);
// While held, the writer thread takes no line from its queue (LogDeinit ends
// the hold), so a test can fill the queue.
typedef void (*JurnixCaptureHoldWriterFn)(bool held);

}  // extern "C"

namespace jurnix {

struct record {
    uint32_t sequence = 0;
    uint32_t thread_id = 0;
    uint16_t kind = 0;
    int32_t level = 0;
    HMODULE module = nullptr;
    std::wstring function;
    std::wstring format;
    std::wstring text;
};

struct call {
    uint32_t sequence = 0;
    uint32_t thread_id = 0;
    std::wstring name;
    std::string argument;
};

// Loads jurnix.dll (by default the one found by the normal search, i.e. the
// test's own folder) and holds it loaded for its whole life, so the library's
// capture survives the module freeing its own reference. A fresh capture starts
// empty and enabled; an attaching one keeps what a library that is already
// loaded has received so far.
class capture : public testbed::loaded_library {
public:
    enum start { fresh, attach };

    explicit capture(const wchar_t* path = L"jurnix.dll", start how = fresh) noexcept : loaded_library(path)
    {
        if (!module_) return;
        records_ = resolve<JurnixCaptureRecordsFn>("JurnixCaptureRecords");
        calls_ = resolve<JurnixCaptureCallsFn>("JurnixCaptureCalls");
        clear_ = resolve<JurnixCaptureClearFn>("JurnixCaptureClear");
        set_enabled_ = resolve<JurnixCaptureSetEnabledFn>("JurnixCaptureSetEnabled");
        hold_writer_ = resolve<JurnixCaptureHoldWriterFn>("JurnixCaptureHoldWriter");
        if (how == fresh) {
            clear();
            set_enabled(true);
        }
    }
    ~capture()
    {
        if (!module_) return;
        set_enabled(true);
        clear();
    }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // The library is loaded and offers the whole capture API.
    bool ready() const noexcept { return module_ && records_ && calls_ && clear_ && set_enabled_; }

    std::vector<record> records() const
    {
        std::vector<record> result;
        if (records_) records_(&collect_record, &result);
        return result;
    }

    // Records of one function only, in order.
    std::vector<record> records_of(const std::wstring& function) const
    {
        std::vector<record> result;
        for (record& r : records())
            if (r.function == function) result.push_back(std::move(r));
        return result;
    }

    std::vector<call> calls() const
    {
        std::vector<call> result;
        if (calls_) calls_(&collect_call, &result);
        return result;
    }

    // The lifecycle calls as "LogInit", "LogRemoveModule(argument)", ...
    std::vector<std::wstring> call_names() const
    {
        std::vector<std::wstring> names;
        for (const call& c : calls()) {
            std::wstring name = c.name;
            if (!c.argument.empty()) name += L"(" + std::wstring(c.argument.begin(), c.argument.end()) + L")";
            names.push_back(std::move(name));
        }
        return names;
    }

    void clear() const noexcept
    {
        if (clear_) clear_();
    }
    void set_enabled(bool enabled) const noexcept
    {
        if (set_enabled_) set_enabled_(enabled);
    }
    void hold_writer(bool held) const noexcept
    {
        if (hold_writer_) hold_writer_(held);
    }

private:
    // Visitors run inside the library: nothing may escape them.
    static void collect_record(const jurnix_record* r, void* context) noexcept
    {
        try {
            auto& out = *static_cast<std::vector<record>*>(context);
            out.push_back({r->sequence, r->thread_id, r->kind, r->level, r->module, r->function, r->format, r->text});
        } catch (...) {
        }
    }
    static void collect_call(const jurnix_call* c, void* context) noexcept
    {
        try {
            auto& out = *static_cast<std::vector<call>*>(context);
            out.push_back({c->sequence, c->thread_id, c->name, c->argument});
        } catch (...) {
        }
    }

    JurnixCaptureRecordsFn records_ = nullptr;
    JurnixCaptureCallsFn calls_ = nullptr;
    JurnixCaptureClearFn clear_ = nullptr;
    JurnixCaptureSetEnabledFn set_enabled_ = nullptr;
    JurnixCaptureHoldWriterFn hold_writer_ = nullptr;
};

}  // namespace jurnix
