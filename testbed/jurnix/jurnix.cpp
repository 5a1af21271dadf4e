// The testbed's logging library. It formats every record the Windows way,
// keeps it for the capture API, and appends one line per record to the file
// named by QZ_JURNIX_LOG (nothing is written when the variable is unset).
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "framework/win32.h"
#include "jurnix_capture.h"

namespace {

struct kept_record {
    uint32_t sequence;
    uint32_t thread_id;
    uint16_t kind;
    int32_t level;
    HMODULE module;
    std::wstring function;
    std::wstring format;
    std::wstring text;
};

struct kept_call {
    uint32_t sequence;
    uint32_t thread_id;
    const wchar_t* name;
    std::string argument;
};

std::mutex state_lock;
std::vector<kept_record> kept_records;
std::vector<kept_call> kept_calls;
uint32_t next_sequence = 0;
bool answer_enabled = true;

// The Windows printf convention: in a wide format "%s" is wide and "%hs"
// narrow. msvcrt's _vsnwprintf has it; the C99 functions MinGW may substitute
// for the unprefixed names do not.
std::wstring format_text(const wchar_t* format, va_list args)
{
    if (!format) return {};
    constexpr size_t largest = size_t{1} << 20;
    std::vector<wchar_t> buffer(512);
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int length = ::_vsnwprintf(buffer.data(), buffer.size() - 1, format, attempt);
        va_end(attempt);
        if (length >= 0) return std::wstring(buffer.data(), static_cast<size_t>(length));
        if (buffer.size() >= largest) {
            buffer.back() = L'\0';
            return std::wstring(buffer.data());
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string to_utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

class file_handle {
public:
    explicit file_handle(HANDLE handle) noexcept : handle_(handle) {}
    ~file_handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// Appends one line to the log file, if there is one. Runs under state_lock.
void append_line(const std::wstring& line)
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = ::GetEnvironmentVariableW(L"QZ_JURNIX_LOG", path, static_cast<DWORD>(std::size(path)));
    if (length == 0 || length >= std::size(path)) return;
    const file_handle file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return;
    const std::string bytes = to_utf8(line + L"\r\n");
    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring timestamp()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    wchar_t text[32];
    ::_snwprintf(text, std::size(text) - 1, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    text[std::size(text) - 1] = L'\0';
    return text;
}

std::wstring level_name(int32_t level)
{
    switch (level) {
    case 4: return L"error";
    case 8: return L"warning";
    case 16: return L"info";
    case 32: return L"trace";
    default: return L"level " + std::to_wstring(level);
    }
}

std::wstring kind_name(uint16_t kind)
{
    switch (kind) {
    case 0: return L"message";
    case 1: return L"enter";
    case 0xFFFF: return L"leave";
    default: return L"kind " + std::to_wstring(kind);
    }
}

void note_call(const wchar_t* name, const char* argument) noexcept
{
    try {
        const std::lock_guard<std::mutex> guard(state_lock);
        const uint32_t thread_id = ::GetCurrentThreadId();
        kept_calls.push_back({next_sequence++, thread_id, name, argument ? argument : ""});
        std::wstring line = timestamp() + L" [" + std::to_wstring(thread_id) + L"] " + name;
        if (argument) line += L" " + std::wstring(argument, argument + std::strlen(argument));
        append_line(line);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

int32_t LogInit()
{
    note_call(L"LogInit", nullptr);
    return 0;
}

int32_t LogDeinit()
{
    note_call(L"LogDeinit", nullptr);
    return 0;
}

int32_t LogUninitBrevimo()
{
    note_call(L"LogUninitBrevimo", nullptr);
    return 0;
}

int32_t LogRemoveModule(const char* module_name)
{
    note_call(L"LogRemoveModule", module_name ? module_name : "");
    return 0;
}

int32_t LogWrite(uint16_t kind, const int32_t* level, HMODULE module, const wchar_t* function,
                 const wchar_t* format, ...)
{
    try {
        va_list args;
        va_start(args, format);
        std::wstring text = format_text(format, args);
        va_end(args);

        kept_record kept{0,
                         ::GetCurrentThreadId(),
                         kind,
                         level ? *level : 0,
                         module,
                         function ? function : L"",
                         format ? format : L"",
                         std::move(text)};
        const std::lock_guard<std::mutex> guard(state_lock);
        kept.sequence = next_sequence++;
        append_line(timestamp() + L" [" + std::to_wstring(kept.thread_id) + L"] " + level_name(kept.level) + L" " +
                    kind_name(kind) + L" " + kept.function + L": " + kept.text);
        kept_records.push_back(std::move(kept));
        return 0;
    } catch (...) {
        return static_cast<int32_t>(0x8007000E);  // E_OUTOFMEMORY
    }
}

uint8_t LogIsEnabled()
{
    const std::lock_guard<std::mutex> guard(state_lock);
    return answer_enabled ? 1 : 0;
}

// Resolved by the module and never called: accepted, and nothing happens.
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

void JurnixCaptureRecords(jurnix_record_visitor visitor, void* context)
{
    if (!visitor) return;
    const std::lock_guard<std::mutex> guard(state_lock);
    for (const kept_record& kept : kept_records) {
        const jurnix_record view{kept.sequence,         kept.thread_id,      kept.kind,        kept.level,
                                 kept.module,           kept.function.c_str(), kept.format.c_str(),
                                 kept.text.c_str()};
        visitor(&view, context);
    }
}

void JurnixCaptureCalls(jurnix_call_visitor visitor, void* context)
{
    if (!visitor) return;
    const std::lock_guard<std::mutex> guard(state_lock);
    for (const kept_call& kept : kept_calls) {
        const jurnix_call view{kept.sequence, kept.thread_id, kept.name, kept.argument.c_str()};
        visitor(&view, context);
    }
}

void JurnixCaptureClear()
{
    const std::lock_guard<std::mutex> guard(state_lock);
    kept_records.clear();
    kept_calls.clear();
}

void JurnixCaptureSetEnabled(bool enabled)
{
    const std::lock_guard<std::mutex> guard(state_lock);
    answer_enabled = enabled;
}

}  // extern "C"
