#pragma once
// Records handed to the logging library: formatted records, streamed records
// (logger_stream) and call traces (call_trace).
#include <atomic>
#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/inline_text.h"
#include "framework/this_module.h"
#include "framework/win32.h"
#include "qzusbizcomm/logging_library.h"

namespace logging {

class CLogDLL;

// True while the logging binding exists. Never creates it.
bool logging_is_on() noexcept;

namespace detail {

// The binding borrowed for one write; empty when logging is off.
class write_lease {
public:
    write_lease() noexcept;
    ~write_lease();
    write_lease(const write_lease&) = delete;
    write_lease& operator=(const write_lease&) = delete;

    // LogWrite, or null when logging is off.
    log_write_fn writer() const noexcept { return m_writer; }
    // LogIsEnabled() of a bound library; false when unbound or absent.
    bool library_enabled() const noexcept;

private:
    std::atomic<int32_t>* m_slot = nullptr;  // where the borrow is counted
    const CLogDLL* m_binding = nullptr;
    log_write_fn m_writer = nullptr;
};

}  // namespace detail

// A formatted record: "%s" takes a wide string, "%hs" a narrow one, "%d" an int32_t.
// Allocates nothing.
template <class... Args>
void write_record(log_level level, const wchar_t* function, const wchar_t* format, Args... args) noexcept
{
    static_assert((std::is_scalar_v<Args> && ...),
                  "a record's arguments go through a variable-argument list: numbers and text pointers only");
    if (!logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level_value = static_cast<int32_t>(level);
        write(static_cast<uint16_t>(log_record_kind::message), &level_value, qz::framework::this_module(), function,
              format, args...);
    }
}

// A streamed record, written when it goes out of scope. Whether it is enabled
// is decided once, at creation; insertions are skipped when it is not. The
// text is composed in a buffer of the record's own, and moves to the heap only
// when it outgrows it.
class logger_stream {
public:
    logger_stream(log_level level, const wchar_t* function) noexcept;
    ~logger_stream();
    logger_stream(const logger_stream&) = delete;
    logger_stream& operator=(const logger_stream&) = delete;

    bool enabled() const noexcept { return m_enabled; }

    // Wide text as it is; narrow text widened character by character by the
    // locale (the global one when the record was made), as a wide stream does;
    // integers as signed decimal numbers (32 bits wide unless they are wider),
    // a bool as 1 or 0.
    logger_stream& operator<<(std::string_view text) noexcept;
    logger_stream& operator<<(const std::string& text) noexcept { return *this << std::string_view(text); }
    logger_stream& operator<<(const char* text) noexcept { return *this << std::string_view(text ? text : ""); }
    logger_stream& operator<<(char c) noexcept { return *this << std::string_view(&c, 1); }
    logger_stream& operator<<(std::wstring_view text) noexcept;
    logger_stream& operator<<(const std::wstring& text) noexcept { return *this << std::wstring_view(text); }
    logger_stream& operator<<(const wchar_t* text) noexcept { return *this << std::wstring_view(text ? text : L""); }
    logger_stream& operator<<(bool value) noexcept { return *this << (value ? L"1" : L"0"); }

    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, wchar_t>) logger_stream&
    operator<<(T value) noexcept
    {
        if constexpr (sizeof(T) <= sizeof(int32_t)) return number(static_cast<int32_t>(value));
        else return number(static_cast<int64_t>(value));
    }

private:
    logger_stream& number(int64_t value) noexcept;
    void append(const wchar_t* text, size_t length) noexcept;
    // text.size() characters into target, by the facet.
    void widen(std::string_view text, wchar_t* target) const;

    qz::framework::inline_text<wchar_t, 256> m_text;
    bool m_enabled = false;
    log_level m_level;
    const wchar_t* m_function;
    std::locale m_locale;
    const std::ctype<wchar_t>* m_ctype = nullptr;  // of m_locale, looked up at the first narrow text
    bool m_ascii_as_is = false;                    // m_ctype widens ASCII to itself: copied as it is
};

// Entry and exit records of one operation; the texts live in inline buffers.
class call_trace {
public:
    explicit call_trace(const wchar_t* function) noexcept;
    // call_text replaces "<function>()" as the first argument of both records.
    call_trace(const wchar_t* function, const wchar_t* call_text) noexcept;
    ~call_trace();
    call_trace(const call_trace&) = delete;
    call_trace& operator=(const call_trace&) = delete;

    // The function name as given: every record of the operation carries it.
    const wchar_t* function() const noexcept { return m_function; }
    const wchar_t* call_text() const noexcept { return m_call_text; }
    const wchar_t* name() const noexcept { return m_name; }

    static constexpr size_t buffer_size = 260;

private:
    void enter() noexcept;

    uint32_t m_start;
    wchar_t m_call_text[buffer_size];
    wchar_t m_name[buffer_size];
    const wchar_t* m_function;
};

}  // namespace logging
