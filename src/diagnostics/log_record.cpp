#include "diagnostics/log_record.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "diagnostics/log_dll.h"

namespace logging {

bool logging_is_on() noexcept { return log_dll_instance::exists(); }

namespace detail {

write_lease::write_lease() noexcept
{
    if (!logging_is_on()) return;
    // Never creates the binding, also when the last holder let go since the test.
    if (const CLogDLL* const binding = log_dll_instance::borrow(m_slot)) {
        m_binding = binding;
        m_writer = binding->LogWrite;
    }
}

write_lease::~write_lease()
{
    if (m_slot) log_dll_instance::give_back(*m_slot);
}

bool write_lease::library_enabled() const noexcept
{
    const CLogDLL* const binding = m_binding;
    return binding && binding->module.get() && binding->LogIsEnabled && binding->LogIsEnabled();
}

}  // namespace detail

logger_stream::logger_stream(log_level level, const wchar_t* function) noexcept : m_level(level), m_function(function)
{
    const detail::write_lease lease;
    m_enabled = lease.library_enabled();
}

logger_stream::~logger_stream()
{
    if (!m_enabled || !logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level_value = static_cast<int32_t>(m_level);
        write(static_cast<uint16_t>(log_record_kind::message), &level_value, qz::framework::this_module(), m_function,
              L"%s", m_text.c_str());
    }
}

void logger_stream::append(const wchar_t* text, size_t length) noexcept
{
    try {
        m_text << std::wstring_view(text, length);
    } catch (...) {
        // A text that cannot grow keeps what it has; the caller never sees it.
    }
}

namespace {

// The classic locale and its facet, and whether that facet widens every ASCII
// character to itself (as the C locale does): looked up once, not per record.
struct classic_widening {
    std::locale locale = std::locale::classic();
    const std::ctype<wchar_t>* ctype = nullptr;
    bool ascii_as_is = false;
};

const classic_widening& classic() noexcept
{
    static const classic_widening widening = []() noexcept {
        classic_widening found;
        try {
            found.ctype = &std::use_facet<std::ctype<wchar_t>>(found.locale);
            found.ascii_as_is = true;
            for (int c = 0; c < 0x80; ++c)
                if (found.ctype->widen(static_cast<char>(c)) != static_cast<wchar_t>(c)) found.ascii_as_is = false;
        } catch (...) {
            found.ctype = nullptr;
        }
        return found;
    }();
    return widening;
}

// Widens text into target by zero extension; false (target then undefined)
// when a character is not ASCII. A plain loop: widening eight characters at a
// time with SSE2 saved about 7 ns of a streamed record's 55-62 (./run bench,
// medians of eight interleaved runs), nothing beside a request's milliseconds.
bool widen_ascii(std::string_view text, wchar_t* target) noexcept
{
    unsigned char seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        seen |= c;
        target[i] = static_cast<wchar_t>(c);
    }
    return seen < 0x80;
}

}  // namespace

void logger_stream::widen(std::string_view text, wchar_t* target) const
{
    if (m_ascii_as_is && widen_ascii(text, target)) return;
    m_ctype->widen(text.data(), text.data() + text.size(), target);
}

logger_stream& logger_stream::operator<<(std::string_view text) noexcept
{
    if (!m_enabled) return *this;
    try {
        // One look-up per record: a record may take many narrow insertions.
        if (!m_ctype) {
            const classic_widening& widening = classic();
            if (widening.ctype && m_locale == widening.locale) {
                m_ctype = widening.ctype;
                m_ascii_as_is = widening.ascii_as_is;
            } else {
                m_ctype = &std::use_facet<std::ctype<wchar_t>>(m_locale);
            }
        }
        // Straight into the record's buffer when it fits.
        if (wchar_t* const room = m_text.room(text.size())) {
            widen(text, room);
            m_text.commit(text.size());
            return *this;
        }
        wchar_t wide[64];
        while (!text.empty()) {
            const size_t part = std::min(text.size(), std::size(wide));
            widen(text.substr(0, part), wide);
            append(wide, part);
            text.remove_prefix(part);
        }
    } catch (...) {
    }
    return *this;
}

logger_stream& logger_stream::operator<<(std::wstring_view text) noexcept
{
    if (m_enabled) append(text.data(), text.size());
    return *this;
}

logger_stream& logger_stream::number(int64_t value) noexcept
{
    if (!m_enabled) return *this;
    char digits[24] = {};
    const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), value);
    wchar_t wide[24];
    size_t length = 0;
    for (const char* c = digits; c != end.ptr; ++c) wide[length++] = static_cast<wchar_t>(*c);
    append(wide, length);
    return *this;
}

namespace {

// Copies at most limit characters of text and terminates; returns the length copied.
size_t bounded_copy(wchar_t* target, const wchar_t* text, size_t limit) noexcept
{
    const size_t length = text ? ::wcsnlen(text, limit) : 0;
    if (length > 0) std::wmemcpy(target, text, length);
    target[length] = L'\0';
    return length;
}

}  // namespace

call_trace::call_trace(const wchar_t* function) noexcept : m_start(::timeGetTime()), m_function(function)
{
    // The name is measured once, for both texts.
    const size_t length = std::min(bounded_copy(m_name, function, buffer_size - 1), buffer_size - 3);
    std::wmemcpy(m_call_text, m_name, length);
    m_call_text[length] = L'(';
    m_call_text[length + 1] = L')';
    m_call_text[length + 2] = L'\0';
    enter();
}

call_trace::call_trace(const wchar_t* function, const wchar_t* call_text) noexcept
    : m_start(::timeGetTime()), m_function(function)
{
    bounded_copy(m_call_text, call_text, buffer_size - 1);
    bounded_copy(m_name, function, buffer_size - 1);
    enter();
}

void call_trace::enter() noexcept
{
    if (!logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level = static_cast<int32_t>(log_level::trace);
        write(static_cast<uint16_t>(log_record_kind::enter), &level, qz::framework::this_module(), m_name, L"-> %s",
              m_call_text);
    }
}

call_trace::~call_trace()
{
    if (!logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level = static_cast<int32_t>(log_level::trace);
        const uint32_t elapsed = ::timeGetTime() - m_start;
        write(static_cast<uint16_t>(log_record_kind::leave), &level, qz::framework::this_module(), m_name,
              L"<- %s [%d]", m_call_text, static_cast<int32_t>(elapsed));
    }
}

}  // namespace logging
