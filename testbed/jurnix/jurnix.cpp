// The testbed's logging library. It formats every record the Windows way and
// appends one line per record to the file named by QZ_JURNIX_LOG.
//
// Between LogInit and the matching LogDeinit the file stays open and one
// writer thread appends the lines that callers queue; a caller only formats
// its line and queues it. The queue is bounded: a record that finds it full is
// counted, and the count is written once the writer catches up. Outside
// LogInit/LogDeinit (and when the writer cannot start) a record is appended at
// once. The writer is woken for a batch of lines, not for each; short of a
// batch it writes what came within writer_interval of the first line, and with
// nothing queued it sleeps until a line comes. Records above the level
// threshold are dropped with one comparison. The file is capped: once it would
// grow past the cap it becomes "<file>.1" (replacing the previous one) and a
// new file begins.
//
// Tests read back what the library received (jurnix_capture.h); records are
// kept for that only when QZ_TESTBED_CAPTURE was set as the library loaded,
// and only the newest ones.
//
// Built with QZ_JURNIX_DISCARDS it takes every record and keeps nothing; with
// QZ_JURNIX_FORMATS_ONLY it formats every record and keeps nothing: the Linux
// host's benchmarks and fuzz targets run beside those, where logging is on but
// the records do not matter.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dll/runtime_release.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "jurnix_capture.h"
#include "library_thread.h"
#include "platform_text.h"
#include "slim_sync.h"

namespace {

constexpr size_t most_queued_lines = 8192;
constexpr uint64_t default_max_size = uint64_t{32} << 20;
constexpr int32_t default_threshold = 32;  // trace: everything
constexpr DWORD writer_drain_ms = 30000;
// A wake-up per record is a context switch per record on the caller's path;
// a line waits at most this long instead.
constexpr size_t wake_batch = 64;
constexpr std::chrono::milliseconds writer_interval{20};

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

// The Windows printf convention: in a wide format "%s" is wide and "%hs"
// narrow. msvcrt's _vsnwprintf has it; the C99 functions MinGW may substitute
// for the unprefixed names do not.
std::wstring format_text(const wchar_t* format, va_list args)
{
    if (!format) return {};
    constexpr size_t largest = size_t{1} << 20;
    wchar_t small[512];
    std::vector<wchar_t> large;
    wchar_t* buffer = small;
    size_t size = std::size(small);
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int length = ::_vsnwprintf(buffer, size - 1, format, attempt);
        va_end(attempt);
        if (length >= 0) return std::wstring(buffer, static_cast<size_t>(length));
        if (size >= largest) {
            buffer[size - 1] = L'\0';
            return std::wstring(buffer);
        }
        large.resize(size * 2);
        buffer = large.data();
        size = large.size();
    }
}

const char* level_name(int32_t level, char (&other)[24])
{
    switch (level) {
    case 4: return "error";
    case 8: return "warning";
    case 16: return "info";
    case 32: return "trace";
    default: std::snprintf(other, sizeof other, "level %d", static_cast<int>(level)); return other;
    }
}

const char* kind_name(uint16_t kind, char (&other)[24])
{
    switch (kind) {
    case 0: return "message";
    case 1: return "enter";
    case 0xFFFF: return "leave";
    default: std::snprintf(other, sizeof other, "kind %u", static_cast<unsigned>(kind)); return other;
    }
}

// "2026-01-02 03:04:05.678 [thread] " in front of every line.
std::string line_head()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu] ", now.wYear,
                                     now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                                     static_cast<unsigned long>(::GetCurrentThreadId()));
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

std::wstring log_path()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = ::GetEnvironmentVariableW(L"QZ_JURNIX_LOG", path, static_cast<DWORD>(std::size(path)));
    if (length == 0 || length >= std::size(path)) return {};
    return std::wstring(path, length);
}

bool write_all(HANDLE file, const std::string& bytes)
{
    DWORD written = 0;
    return ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// The log file and the writer thread.
class log_output {
public:
    log_output() = default;
    ~log_output() { close(); }
    log_output(const log_output&) = delete;
    log_output& operator=(const log_output&) = delete;

    // LogInit: the first one opens the file and starts the writer.
    void start() noexcept;
    // LogDeinit: the last one writes out everything queued, ends the writer and
    // closes the file.
    void stop() noexcept;
    void write(std::string line) noexcept;
    void set_max_size(uint64_t bytes) noexcept { max_size_ = bytes ? bytes : default_max_size; }
    // Tests: the writer takes nothing from the queue while held (until stop).
    void hold(bool held) noexcept;
    // The process is exiting: the writer is gone; whatever it left queued is
    // written by the exiting thread.
    void flush_at_exit() noexcept;

private:
    static DWORD WINAPI writer_main(void* self) noexcept;
    void writer_loop() noexcept;
    // Adds a note of the records dropped before the lines.
    static void note_dropped(std::vector<std::string>& lines, uint64_t dropped);
    void append(const std::vector<std::string>& lines) noexcept;
    void put(const std::string& bytes) noexcept;
    void rotate() noexcept;
    void open() noexcept;
    void close() noexcept;

    testbed::slim_lock lock_;  // the queue and the writer's state
    testbed::slim_condition wake_;
    std::vector<std::string> queue_;
    uint64_t dropped_ = 0;
    int32_t starts_ = 0;
    bool queueing_ = false;
    bool stopping_ = false;
    bool writer_waiting_ = false;
    bool writer_idle_ = false;  // asleep on an empty queue, until a line comes
    bool held_ = false;
    qz::framework::unique_handle writer_;

    std::mutex file_lock_;  // the file and its size
    std::wstring path_;
    qz::framework::unique_handle file_;
    uint64_t size_ = 0;
    std::atomic<uint64_t> max_size_{default_max_size};
};

void log_output::start() noexcept
{
    const std::lock_guard guard(lock_);
    if (starts_++ > 0) return;
    {
        const std::lock_guard file_guard(file_lock_);
        open();
    }
    if (!file_) return;
    stopping_ = false;
    writer_ = testbed::start_library_thread(&writer_main, this);
    if (writer_) queueing_ = true;
}

void log_output::stop() noexcept
{
    qz::framework::unique_handle writer;
    {
        const std::lock_guard guard(lock_);
        if (starts_ == 0 || --starts_ > 0) return;
        queueing_ = false;
        stopping_ = true;
        held_ = false;
        writer = std::move(writer_);
        wake_.notify_one();
    }
    if (writer) {
        // Bounded: under the loader lock (a library that unloads gives back
        // the last reference), the writer, done writing, cannot exit until the
        // lock is released.
        ::WaitForSingleObject(writer.get(), writer_drain_ms);
        writer.reset();
    }
    const std::lock_guard file_guard(file_lock_);
    close();
}

void log_output::write(std::string line) noexcept
{
    {
        const std::lock_guard guard(lock_);
        if (queueing_) {
            if (queue_.size() < most_queued_lines) {
                try {
                    queue_.push_back(std::move(line));
                } catch (...) {
                    ++dropped_;
                }
            } else {
                ++dropped_;
            }
            if (writer_idle_) {
                writer_idle_ = false;
                wake_.notify_one();
            } else if (writer_waiting_ && queue_.size() == wake_batch) {
                wake_.notify_one();
            }
            return;
        }
    }
    // Not started: the line goes straight to the file named now, if any.
    const std::lock_guard file_guard(file_lock_);
    if (file_) {
        append({std::move(line)});
        return;
    }
    const std::wstring path = log_path();
    if (path.empty()) return;
    const qz::framework::unique_handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    write_all(file.get(), line);
}

void log_output::hold(bool held) noexcept
{
    const std::lock_guard guard(lock_);
    held_ = held;
    wake_.notify_one();
}

DWORD WINAPI log_output::writer_main(void* self) noexcept
{
    static_cast<log_output*>(self)->writer_loop();
    testbed::leave_library_thread();
}

void log_output::writer_loop() noexcept
{
    std::vector<std::string> lines;
    for (;;) {
        uint64_t dropped = 0;
        bool last = false;
        {
            std::unique_lock guard(lock_);
            writer_waiting_ = true;
            if (queue_.empty() && dropped_ == 0 && !stopping_) {
                // Nothing to write: sleep until a line comes rather than look every interval.
                writer_idle_ = true;
                wake_.wait(guard, [this] { return !queue_.empty() || dropped_ > 0 || stopping_; });
                writer_idle_ = false;
            }
            wake_.wait_for(guard, writer_interval,
                           [this] { return (!held_ && (queue_.size() >= wake_batch || dropped_ > 0)) || stopping_; });
            writer_waiting_ = false;
            if (!stopping_ && (held_ || (queue_.empty() && dropped_ == 0))) continue;
            lines.swap(queue_);
            dropped = dropped_;
            dropped_ = 0;
            last = stopping_;
        }
        try {
            note_dropped(lines, dropped);
        } catch (...) {
        }
        {
            const std::lock_guard file_guard(file_lock_);
            append(lines);
        }
        lines.clear();
        if (last) return;
    }
}

void log_output::note_dropped(std::vector<std::string>& lines, uint64_t dropped)
{
    if (dropped > 0)
        lines.push_back(line_head() + "warning message jurnix: " + std::to_string(dropped) +
                        " records dropped: the writer fell behind\r\n");
}

// Runs under file_lock_. The lines go in as few writes as the cap allows.
void log_output::append(const std::vector<std::string>& lines) noexcept
{
    if (!file_) return;
    try {
        const uint64_t cap = max_size_.load();
        std::string chunk;
        for (const std::string& line : lines) {
            const uint64_t filled = size_ + chunk.size();
            if (filled > 0 && filled + line.size() > cap) {
                put(chunk);
                chunk.clear();
                rotate();
                if (!file_) return;
            }
            chunk += line;
        }
        put(chunk);
    } catch (...) {
    }
}

void log_output::put(const std::string& bytes) noexcept
{
    if (!bytes.empty() && write_all(file_.get(), bytes)) size_ += bytes.size();
}

// The full file becomes "<file>.1"; a new one begins. When the file cannot be
// moved (a reader holds it without sharing deletion), writing goes on in it.
void log_output::rotate() noexcept
{
    try {
        const std::wstring rotated = path_ + L".1";
        file_.reset();
        const bool moved = ::MoveFileExW(path_.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        open();
        if (!moved) size_ = 0;  // tried again once another cap's worth is written
    } catch (...) {
    }
}

// Runs under file_lock_.
void log_output::open() noexcept
{
    try {
        if (path_.empty()) path_ = log_path();
        if (path_.empty()) return;
        file_.reset(::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        size_ = file_ && ::GetFileSizeEx(file_.get(), &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    } catch (...) {
    }
}

// Runs under file_lock_.
void log_output::close() noexcept
{
    file_.reset();
    path_.clear();
    size_ = 0;
}

void log_output::flush_at_exit() noexcept
{
    // Every other thread has been ended, perhaps inside one of the locks: the
    // state is read without them, and later records go straight to the file.
    queueing_ = false;
    try {
        note_dropped(queue_, dropped_);
    } catch (...) {
    }
    append(queue_);
    queue_.clear();
    dropped_ = 0;
}

// What tests read back: the newest records and calls, in one numbered sequence.
class capture_store {
public:
    static constexpr size_t most_kept = jurnix_capture_most_kept;

    void keep(kept_record record)
    {
        const std::lock_guard guard(lock_);
        record.sequence = next_sequence_++;
        if (records_.size() >= most_kept) records_.pop_front();
        records_.push_back(std::move(record));
    }
    void keep(kept_call call)
    {
        const std::lock_guard guard(lock_);
        call.sequence = next_sequence_++;
        if (calls_.size() >= most_kept) calls_.pop_front();
        calls_.push_back(std::move(call));
    }
    void visit(jurnix_record_visitor visitor, void* context)
    {
        const std::lock_guard guard(lock_);
        for (const kept_record& kept : records_) {
            const jurnix_record view{kept.sequence, kept.thread_id,        kept.kind,           kept.level,
                                     kept.module,   kept.function.c_str(), kept.format.c_str(), kept.text.c_str()};
            visitor(&view, context);
        }
    }
    void visit(jurnix_call_visitor visitor, void* context)
    {
        const std::lock_guard guard(lock_);
        for (const kept_call& kept : calls_) {
            const jurnix_call view{kept.sequence, kept.thread_id, kept.name, kept.argument.c_str()};
            visitor(&view, context);
        }
    }
    void clear()
    {
        const std::lock_guard guard(lock_);
        records_.clear();
        calls_.clear();
    }

private:
    std::mutex lock_;
    std::deque<kept_record> records_;
    std::deque<kept_call> calls_;
    uint32_t next_sequence_ = 0;
};

struct library_state {
    library_state()
    {
        wchar_t value[8];
        capturing = ::GetEnvironmentVariableW(L"QZ_TESTBED_CAPTURE", value, 8) > 0;
        update_gate();
    }
    // Records above the gate cost one comparison; with capture on every
    // record is kept, so the gate is open.
    void update_gate() noexcept { gate.store(capturing ? INT32_MAX : threshold.load()); }

    std::atomic<int32_t> gate{default_threshold};
    std::atomic<int32_t> threshold{default_threshold};
    bool capturing = false;
    std::atomic<bool> answer_enabled{true};
    log_output output;
    capture_store capture;
};

// Made as the library loads, destroyed as it unloads; left alone at process
// exit, when other libraries' tear-down may still write records.
library_state* state = nullptr;

void note_call(const wchar_t* name, const char* argument) noexcept
{
    if (!state) return;
    try {
        if (state->capturing) state->capture.keep(kept_call{0, ::GetCurrentThreadId(), name, argument ? argument : ""});
        std::string line = line_head();
        testbed::append_utf8(line, name);
        if (argument) line.append(" ").append(argument);
        line += "\r\n";
        state->output.write(std::move(line));
    } catch (...) {
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        state = new (std::nothrow) library_state();
        return state ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH) note_library_detach(reserved);
    if (reason == DLL_PROCESS_DETACH && state) {
        if (reserved) {
            state->output.flush_at_exit();
        } else {
            // Unloaded: no writer runs (it holds the library), nothing is queued.
            delete state;
            state = nullptr;
        }
    }
    return TRUE;
}

extern "C" {

int32_t LogInit()
{
    note_call(L"LogInit", nullptr);
    if (state) state->output.start();
    return 0;
}

int32_t LogDeinit()
{
    note_call(L"LogDeinit", nullptr);
    if (state) state->output.stop();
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

int32_t LogWrite(uint16_t kind, const int32_t* level, HMODULE module, const wchar_t* function, const wchar_t* format,
                 ...)
{
    const int32_t value = level ? *level : 0;
    if (!state || value > state->gate.load(std::memory_order_relaxed)) return 0;
#if defined(QZ_JURNIX_DISCARDS)
    (void)kind, (void)module, (void)function, (void)format;
    return 0;
#elif defined(QZ_JURNIX_FORMATS_ONLY)
    // Every format meets its arguments, as when written; nothing is kept.
    (void)kind, (void)module;
    wchar_t text[1024];
    va_list arguments;
    va_start(arguments, format);
    if (format) ::_vsnwprintf(text, std::size(text) - 1, format, arguments);
    va_end(arguments);
    if (function) (void)std::wcslen(function);
    return 0;
#endif
    try {
        va_list args;
        va_start(args, format);
        std::wstring text = format_text(format, args);
        va_end(args);

        if (value <= state->threshold.load(std::memory_order_relaxed)) {
            char level_other[24], kind_other[24];
            std::string line = line_head();
            line.append(level_name(value, level_other)).append(" ").append(kind_name(kind, kind_other)).append(" ");
            if (function) testbed::append_utf8(line, function);
            line += ": ";
            testbed::append_utf8(line, text);
            line += "\r\n";
            state->output.write(std::move(line));
        }
        if (state->capturing)
            state->capture.keep(kept_record{0, ::GetCurrentThreadId(), kind, value, module, function ? function : L"",
                                            format ? format : L"", std::move(text)});
        return 0;
    } catch (...) {
        return static_cast<int32_t>(0x8007000E);  // E_OUTOFMEMORY
    }
}

// Non-zero while records of some level are written.
uint8_t LogIsEnabled() { return state && state->answer_enabled.load() && state->threshold.load() > 0 ? 1 : 0; }

// The threshold: records of a level above it are not written (error 4,
// warning 8, info 16, trace 32; 0 writes none).
int32_t LogSetLevel(int32_t level)
{
    if (!state) return 0;
    state->threshold.store(level);
    state->update_gate();
    return 0;
}

int32_t LogGetLevel() { return state ? state->threshold.load() : 0; }

// The file's cap in bytes (0: the default, 32 MiB).
int32_t LogSetMaxSize(uint64_t bytes)
{
    if (state) state->output.set_max_size(bytes);
    return 0;
}

// Resolved by the module and never called: accepted, and nothing happens.
int32_t LogApplySettings() { return 0; }
int32_t LogSetSettingsFile() { return 0; }
int32_t LogEnable() { return 0; }
int32_t LogSetPath() { return 0; }
int32_t LogSetType() { return 0; }
int32_t LogSetMode() { return 0; }
int32_t LogSetDepth() { return 0; }
int32_t LogMonitorSettings() { return 0; }
int32_t LogTrackEvent() { return 0; }
int32_t LogTrackEventData() { return 0; }

void JurnixCaptureRecords(jurnix_record_visitor visitor, void* context)
{
    if (visitor && state) state->capture.visit(visitor, context);
}

void JurnixCaptureCalls(jurnix_call_visitor visitor, void* context)
{
    if (visitor && state) state->capture.visit(visitor, context);
}

void JurnixCaptureClear()
{
    if (state) state->capture.clear();
}

void JurnixCaptureSetEnabled(bool enabled)
{
    if (state) state->answer_enabled.store(enabled);
}

void JurnixCaptureHoldWriter(bool held)
{
    if (state) state->output.hold(held);
}

}  // extern "C"
