// The testbed's logging library. It formats every record the Windows way and
// appends one line per record to the file named by QZ_JURNIX_LOG.
//
// The variable is read as the log starts (the first LogInit); when it names no
// file then, records go nowhere until the log starts again, each dropped
// before it is made. Between LogInit and the matching LogDeinit the file stays
// open and one writer thread appends the lines of the records that callers
// queue; a caller takes the time, formats the record's text into a slot of the
// queue and leaves the rest of the line to the writer, taking no lock and
// allocating nothing. The queue is bounded: a record that finds it full is counted, and
// the count is written once the writer catches up. Outside LogInit/LogDeinit
// (and when the writer cannot start) a record is appended at once. The writer
// is woken for a batch of records, not for each; short of a batch it writes
// what came within writer_interval of the first record, and with nothing
// queued it sleeps until a record comes. Records above the level threshold are
// dropped with one comparison. The file is capped: once it would grow past the
// cap it becomes "<file>.1" (replacing the previous one) and a new file begins.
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
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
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

constexpr size_t most_queued_lines = 4096;
constexpr uint64_t default_max_size = uint64_t{32} << 20;
constexpr int32_t default_threshold = 32;  // trace: everything
constexpr std::chrono::milliseconds writer_drain{30000};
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

// The format applied to its arguments into buffer, terminated; its length, or
// -1 when it does not fit. The plain conversions the module's records use
// ("%s", "%hs" of ASCII text, "%d", "%%") are made here: glibc's and msvcrt's
// wide printf cost several times what a record's copy does. The rest goes to
// the platform, with the Windows printf convention: in a wide format "%s" is
// wide and "%hs" narrow. msvcrt's _vsnwprintf has it; the C99 functions MinGW
// may substitute for the unprefixed names do not.
int format_into(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list* args) noexcept
{
    if (capacity == 0) return -1;
    if (!format) {
        buffer[0] = L'\0';
        return 0;
    }
    size_t length = 0;
    const auto put = [&](wchar_t c) noexcept {
        if (length + 1 >= capacity) return false;
        buffer[length++] = c;
        return true;
    };
    bool plain = true;
    // The analyzer does not follow a list copied from one the caller started:
    // the reads below are marked for that finding alone.
    va_list arguments;
    va_copy(arguments, *args);
    for (const wchar_t* c = format; plain && *c; ++c) {
        if (*c != L'%') {
            plain = put(*c);
            continue;
        }
        switch (*++c) {
        case L'%': plain = put(L'%'); break;
        case L's': {
            const wchar_t* text = va_arg(arguments, const wchar_t*);  // NOLINT(clang-analyzer-valist.Uninitialized)
            plain = text != nullptr;                                  // else the platform's own words for it
            for (; plain && *text; ++text) plain = put(*text);
            break;
        }
        case L'h': {
            plain = c[1] == L's';
            if (!plain) break;
            ++c;
            const char* text = va_arg(arguments, const char*);  // NOLINT(clang-analyzer-valist.Uninitialized)
            plain = text != nullptr;
            for (; plain && *text; ++text)
                plain = static_cast<unsigned char>(*text) < 0x80 && put(static_cast<wchar_t>(*text));
            break;
        }
        case L'd': {
            const int value = va_arg(arguments, int);  // NOLINT(clang-analyzer-valist.Uninitialized)
            // Into the magnitude as unsigned, so that INT_MIN needs no care.
            unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            wchar_t digits[12];
            size_t count = 0;
            do {
                digits[count++] = static_cast<wchar_t>(L'0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude);
            if (value < 0) plain = put(L'-');
            while (plain && count) plain = put(digits[--count]);
            break;
        }
        default: plain = false;
        }
        if (!*c) break;  // a lone '%' at the end: the platform decides
    }
    va_end(arguments);
    if (plain) {
        buffer[length] = L'\0';
        return static_cast<int>(length);
    }
    va_list attempt;
    va_copy(attempt, *args);
    const int formatted = ::_vsnwprintf(buffer, capacity - 1, format, attempt);
    va_end(attempt);
    if (formatted < 0) return -1;
    buffer[formatted] = L'\0';
    return formatted;
}

std::wstring format_text(const wchar_t* format, va_list* args)
{
    constexpr size_t largest = size_t{1} << 20;
    wchar_t small[512];
    std::vector<wchar_t> large;
    wchar_t* buffer = small;
    size_t size = std::size(small);
    for (;;) {
        const int length = format_into(buffer, size, format, args);
        if (length >= 0) return std::wstring(buffer, static_cast<size_t>(length));
        if (size >= largest) {
            // As much as the largest buffer takes.
            va_list attempt;
            va_copy(attempt, *args);
            ::_vsnwprintf(buffer, size - 1, format, attempt);
            va_end(attempt);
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
void append_head(std::string& line, const SYSTEMTIME& time, DWORD thread_id)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu] ", time.wYear,
                                     time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds,
                                     static_cast<unsigned long>(thread_id));
    if (length > 0) line.append(text, static_cast<size_t>(length));
}

SYSTEMTIME local_time() noexcept
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now;
}

std::string line_head()
{
    std::string line;
    append_head(line, local_time(), ::GetCurrentThreadId());
    return line;
}

// A record's whole line, appended to line.
void append_line(std::string& line, const SYSTEMTIME& time, DWORD thread_id, int32_t level, uint16_t kind,
                 std::wstring_view function, std::wstring_view text)
{
    char level_other[24], kind_other[24];
    append_head(line, time, thread_id);
    line.append(level_name(level, level_other)).append(" ").append(kind_name(kind, kind_other)).append(" ");
    testbed::append_utf8(line, function);
    line += ": ";
    testbed::append_utf8(line, text);
    line += "\r\n";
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

// A record as its caller queued it; the writer makes its line. Sized so that
// the module's records fit whole: a text that does not is made into its line
// by the caller.
struct queued_record {
    enum class form : uint8_t { parts, line, none };

    std::atomic<uint64_t> turn{0};  // position + 1 once the record at position is in; see log_output
    SYSTEMTIME time{};
    DWORD thread_id = 0;
    int32_t level = 0;
    uint16_t kind = 0;
    uint16_t function_length = 0;
    uint16_t text_length = 0;
    form shape = form::none;
    std::string line;  // form::line: the whole line
    static constexpr size_t characters_kept = 208;
    wchar_t characters[characters_kept];  // form::parts: the function, then the text
};

// The log file and the writer thread.
//
// Callers queue records into a ring of slots, claimed by one compare-and-swap
// on the tail and handed over by the slot's turn: no lock is taken and nothing
// is allocated on the caller's path, and each caller's records stay in its
// order. The tail carries two flags besides the position: closed (callers
// write at once instead; while the library stops they wait until what was
// queued before is written) and asleep (the writer waits for a record; the
// caller that clears the flag wakes it).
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
    void write(int32_t level, uint16_t kind, const wchar_t* function, const wchar_t* format, va_list* args) noexcept;
    void write(std::string line) noexcept;
    void set_max_size(uint64_t bytes) noexcept { max_size_ = bytes ? bytes : default_max_size; }
    // Tests: the writer takes nothing from the queue while held (until stop).
    void hold(bool held) noexcept;
    // The process is exiting: the writer is gone; whatever it left queued is
    // written by the exiting thread.
    void flush_at_exit() noexcept;

private:
    static constexpr uint64_t closed_flag = uint64_t{1} << 63;
    static constexpr uint64_t asleep_flag = uint64_t{1} << 62;
    static constexpr uint64_t position_mask = asleep_flag - 1;
    static constexpr size_t ring_size = most_queued_lines;  // a power of two

    struct claim {
        queued_record* slot = nullptr;  // none: the queue is full or closed
        uint64_t position = 0;
        bool full = false;
        bool wakes = false;  // the writer sleeps until this record is in
    };
    claim reserve() noexcept;
    void publish(const claim& claimed) noexcept;
    // Straight to the file (the writer does not run).
    void write_now(const std::string& line) noexcept;
    // Not started, no file open and none named: a record would go nowhere.
    bool nowhere_to_write() const noexcept;

    static DWORD WINAPI writer_main(void* self) noexcept;
    void writer_loop() noexcept;
    // Under wake_lock_: sets the asleep flag when nothing is queued or being
    // queued and nothing was dropped.
    bool go_idle() noexcept;
    uint64_t queued() const noexcept
    {
        return (tail_.load(std::memory_order_relaxed) & position_mask) - head_.load(std::memory_order_relaxed);
    }
    // Under file_lock_, by the one that takes from the queue: every record in
    // by now, in order; then the count of those dropped, and the lines to the file.
    void take(std::string& line) noexcept;
    // Closed: also what callers claimed before the close, as they finish it.
    void take_claimed(std::string& line) noexcept;
    void finish() noexcept;
    void add(const std::string& line);
    void put(const std::string& bytes) noexcept;
    void rotate() noexcept;
    void open() noexcept;
    void close() noexcept;

    std::unique_ptr<queued_record[]> ring_;  // made at the first start, before the queue first opens
    std::atomic<uint64_t> tail_{closed_flag};
    std::atomic<uint64_t> head_{0};  // written by the one that takes from the queue
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> closing_{false};

    testbed::slim_lock control_lock_;  // start and stop
    int32_t starts_ = 0;
    qz::framework::unique_handle writer_;

    testbed::slim_lock wake_lock_;  // the writer's sleep and what ends it; never on a record's way
    testbed::slim_condition wake_;
    std::atomic<bool> held_{false};
    std::atomic<bool> stopping_{false};
    bool writer_running_ = false;  // from its start until it took the last record

    testbed::slim_lock file_lock_;  // the file, its size and the lines not yet written
    std::wstring path_;
    qz::framework::unique_handle file_;
    std::atomic<bool> file_open_{false};  // file_ as seen without file_lock_
    // Started while no file was named: the name is read as the log starts, so
    // records go nowhere until the next start, and are dropped without a look
    // at the environment (a scan of every variable, per record).
    std::atomic<bool> none_named_{false};
    uint64_t size_ = 0;
    std::string chunk_;
    std::atomic<uint64_t> max_size_{default_max_size};
};

void log_output::start() noexcept
{
    const std::lock_guard control(control_lock_);
    if (starts_++ > 0) return;
    {
        const std::lock_guard file_guard(file_lock_);
        open();
        none_named_.store(path_.empty(), std::memory_order_release);
    }
    if (!file_) return;
    if (!ring_) {
        ring_.reset(new (std::nothrow) queued_record[ring_size]);
        if (!ring_) return;
        for (size_t i = 0; i < ring_size; ++i) ring_[i].turn.store(i, std::memory_order_relaxed);
    }
    {
        // A writer that did not finish in time still takes from the queue:
        // records are written at once instead.
        const std::lock_guard guard(wake_lock_);
        if (writer_running_) return;
        stopping_ = false;
        writer_running_ = true;
    }
    writer_ = testbed::start_library_thread(&writer_main, this);
    if (writer_) {
        // Only the closed flag: the writer may already be asleep, and its flag
        // is how the first record's caller knows to wake it.
        tail_.fetch_and(~closed_flag, std::memory_order_release);
    } else {
        const std::lock_guard guard(wake_lock_);
        writer_running_ = false;
    }
}

void log_output::stop() noexcept
{
    const std::lock_guard control(control_lock_);
    if (starts_ == 0 || --starts_ > 0) return;
    closing_ = true;
    tail_.fetch_or(closed_flag);
    if (writer_) {
        std::unique_lock guard(wake_lock_);
        stopping_ = true;
        held_ = false;
        wake_.notify_all();
        wake_.wait_for(guard, writer_drain, [this] { return !writer_running_; });
    }
    if (writer_) {
        // The thread gives back its reference to the library as it ends: once
        // stop returns, the library may unload. Bounded: under the loader lock
        // (a library that unloads gives back the last reference) the writer,
        // done writing, cannot exit until the lock is released.
        ::WaitForSingleObject(writer_.get(), static_cast<DWORD>(writer_drain.count()));
        writer_.reset();
    }
    {
        const std::lock_guard file_guard(file_lock_);
        close();
    }
    closing_ = false;
}

log_output::claim log_output::reserve() noexcept
{
    claim claimed;
    uint64_t word = tail_.load(std::memory_order_acquire);
    for (;;) {
        if (word & closed_flag) {
            // Stopping: what was queued goes first.
            if (!closing_.load()) return claimed;
            std::this_thread::yield();
            word = tail_.load(std::memory_order_acquire);
            continue;
        }
        const uint64_t position = word & position_mask;
        queued_record& slot = ring_[position & (ring_size - 1)];
        const uint64_t turn = slot.turn.load(std::memory_order_acquire);
        if (turn == position) {
            if (tail_.compare_exchange_weak(word, position + 1, std::memory_order_acquire)) {
                claimed.slot = &slot;
                claimed.position = position;
                claimed.wakes = (word & asleep_flag) != 0;
                return claimed;
            }
        } else if (turn < position) {
            // The writer has not yet taken the record a lap ago.
            claimed.full = true;
            return claimed;
        } else {
            word = tail_.load(std::memory_order_acquire);
        }
    }
}

void log_output::publish(const claim& claimed) noexcept
{
    claimed.slot->turn.store(claimed.position + 1, std::memory_order_release);
    // Woken when it sleeps, and when a batch is in before its interval ends.
    if (claimed.wakes || claimed.position + 1 - head_.load(std::memory_order_relaxed) == wake_batch) {
        const std::lock_guard guard(wake_lock_);
        wake_.notify_one();
    }
}

void log_output::write(int32_t level, uint16_t kind, const wchar_t* function, const wchar_t* format,
                       va_list* args) noexcept
{
    const SYSTEMTIME time = local_time();
    const DWORD thread_id = ::GetCurrentThreadId();
    const std::wstring_view name = function ? function : L"";
    const claim claimed = reserve();
    if (!claimed.slot) {
        if (claimed.full) {
            ++dropped_;
            return;
        }
        // Not made at all: a process without a log pays nothing per record.
        if (nowhere_to_write()) return;
        try {
            std::string line;
            append_line(line, time, thread_id, level, kind, name, format_text(format, args));
            write_now(line);
        } catch (...) {
        }
        return;
    }
    queued_record& slot = *claimed.slot;
    slot.time = time;
    slot.thread_id = thread_id;
    slot.level = level;
    slot.kind = kind;
    slot.shape = queued_record::form::none;
    constexpr size_t room = queued_record::characters_kept;
    if (name.size() < room) {
        std::wmemcpy(slot.characters, name.data(), name.size());
        const int length = format_into(slot.characters + name.size(), room - name.size(), format, args);
        if (length >= 0) {
            slot.function_length = static_cast<uint16_t>(name.size());
            slot.text_length = static_cast<uint16_t>(length);
            slot.shape = queued_record::form::parts;
        }
    }
    if (slot.shape == queued_record::form::none) {
        try {
            slot.line.clear();
            append_line(slot.line, time, thread_id, level, kind, name, format_text(format, args));
            slot.shape = queued_record::form::line;
        } catch (...) {
        }
    }
    publish(claimed);
}

void log_output::write(std::string line) noexcept
{
    const claim claimed = reserve();
    if (claimed.full) {
        ++dropped_;
    } else if (!claimed.slot) {
        write_now(line);
    } else {
        claimed.slot->line = std::move(line);
        claimed.slot->shape = queued_record::form::line;
        publish(claimed);
    }
}

bool log_output::nowhere_to_write() const noexcept
{
    if (file_open_.load(std::memory_order_acquire)) return false;
    if (none_named_.load(std::memory_order_acquire)) return true;
    wchar_t probe[1];
    return ::GetEnvironmentVariableW(L"QZ_JURNIX_LOG", probe, 1) == 0;
}

void log_output::write_now(const std::string& line) noexcept
{
    const std::lock_guard file_guard(file_lock_);
    if (file_) {
        try {
            add(line);
        } catch (...) {
        }
        finish();
        return;
    }
    // Not started: the line goes to the file named now, if any.
    try {
        const std::wstring path = log_path();
        if (path.empty()) return;
        const qz::framework::unique_handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) write_all(file.get(), line);
    } catch (...) {
    }
}

void log_output::hold(bool held) noexcept
{
    const std::lock_guard guard(wake_lock_);
    held_ = held;
    wake_.notify_all();
}

DWORD WINAPI log_output::writer_main(void* self) noexcept
{
    static_cast<log_output*>(self)->writer_loop();
    testbed::leave_library_thread();
}

bool log_output::go_idle() noexcept
{
    const uint64_t word = tail_.fetch_or(asleep_flag);
    if ((word & position_mask) == head_.load(std::memory_order_relaxed) && dropped_.load() == 0) return true;
    tail_.fetch_and(~asleep_flag);
    return false;
}

void log_output::writer_loop() noexcept
{
    std::string line;
    for (;;) {
        if (!held_) {
            const std::lock_guard file_guard(file_lock_);
            take(line);
            finish();
        }
        std::unique_lock guard(wake_lock_);
        if (stopping_) {
            guard.unlock();
            take_claimed(line);
            break;
        }
        if (held_) {
            wake_.wait(guard, [this] { return !held_ || stopping_; });
            continue;
        }
        if (!go_idle()) {
            // More came, or is coming: a caller finishes the record it claimed.
            guard.unlock();
            std::this_thread::yield();
            continue;
        }
        wake_.wait(guard, [this] { return !(tail_.load() & asleep_flag) || stopping_; });
        // The first record is in: the writer is woken for a batch, not for
        // each; short of one, it writes what came within the interval.
        wake_.wait_for(guard, writer_interval,
                       [this] { return queued() >= wake_batch || dropped_ > 0 || held_ || stopping_; });
    }
    const std::lock_guard guard(wake_lock_);
    writer_running_ = false;
    wake_.notify_all();
}

void log_output::take(std::string& line) noexcept
{
    if (!ring_) return;
    uint64_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        queued_record& slot = ring_[head & (ring_size - 1)];
        if (slot.turn.load(std::memory_order_acquire) != head + 1) return;
        try {
            if (slot.shape == queued_record::form::parts) {
                line.clear();
                append_line(line, slot.time, slot.thread_id, slot.level, slot.kind,
                            std::wstring_view(slot.characters, slot.function_length),
                            std::wstring_view(slot.characters + slot.function_length, slot.text_length));
                add(line);
            } else if (slot.shape == queued_record::form::line) {
                add(slot.line);
                slot.line = std::string();
            }
        } catch (...) {
        }
        slot.turn.store(head + ring_size, std::memory_order_release);
        head_.store(++head, std::memory_order_relaxed);
    }
}

void log_output::take_claimed(std::string& line) noexcept
{
    const std::lock_guard file_guard(file_lock_);
    const uint64_t end = tail_.load() & position_mask;
    const auto deadline = std::chrono::steady_clock::now() + writer_drain;
    for (take(line); head_.load(std::memory_order_relaxed) != end && std::chrono::steady_clock::now() < deadline;
         take(line))
        std::this_thread::yield();
    finish();
}

void log_output::finish() noexcept
{
    try {
        if (const uint64_t dropped = dropped_.exchange(0); dropped > 0)
            add(line_head() + "warning message jurnix: " + std::to_string(dropped) +
                " records dropped: the writer fell behind\r\n");
    } catch (...) {
    }
    put(chunk_);
    chunk_.clear();
}

// Runs under file_lock_. The lines go in as few writes as the cap allows.
void log_output::add(const std::string& line)
{
    constexpr size_t largest_chunk = size_t{64} * 1024;
    const uint64_t filled = size_ + chunk_.size();
    if (filled > 0 && filled + line.size() > max_size_.load()) {
        put(chunk_);
        chunk_.clear();
        rotate();
    } else if (chunk_.size() >= largest_chunk) {
        put(chunk_);
        chunk_.clear();
    }
    chunk_ += line;
}

void log_output::put(const std::string& bytes) noexcept
{
    if (file_ && !bytes.empty() && write_all(file_.get(), bytes)) size_ += bytes.size();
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
    file_open_.store(static_cast<bool>(file_), std::memory_order_release);
}

// Runs under file_lock_.
void log_output::close() noexcept
{
    file_.reset();
    file_open_.store(false, std::memory_order_release);
    none_named_.store(false, std::memory_order_release);
    path_.clear();
    size_ = 0;
}

void log_output::flush_at_exit() noexcept
{
    // Every other thread has been ended, perhaps inside one of the locks: the
    // state is read without them, and later records go straight to the file.
    tail_.fetch_or(closed_flag);
    closing_ = false;
    std::string line;
    take(line);
    finish();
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
    testbed::slim_lock lock_;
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
    format_into(text, std::size(text), format, &arguments);
    va_end(arguments);
    if (function) (void)std::wcslen(function);
    return 0;
#endif
    va_list args;
    va_start(args, format);
    if (value <= state->threshold.load(std::memory_order_relaxed))
        state->output.write(value, kind, function, format, &args);
    int32_t result = 0;
    if (state->capturing) {
        try {
            state->capture.keep(kept_record{0, ::GetCurrentThreadId(), kind, value, module, function ? function : L"",
                                            format ? format : L"", format_text(format, &args)});
        } catch (...) {
            result = static_cast<int32_t>(0x8007000E);  // E_OUTOFMEMORY
        }
    }
    va_end(args);
    return result;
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
