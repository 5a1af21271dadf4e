#include "diagnostics/log_record.h"

#include <algorithm>
#include <cwchar>

#include "diagnostics/log_dll.h"

namespace logging {

bool logging_is_on() noexcept { return log_dll_instance::exists(); }

namespace detail {

write_lease::write_lease() noexcept
{
    if (!logging_is_on()) return;
    // Never creates the binding, also when the last holder let go since the test.
    if (const CLogDLL* const binding = log_dll_instance::acquire_existing()) {
        binding_ = binding;
        writer_ = binding->LogWrite;
    }
}

write_lease::~write_lease()
{
    if (binding_) log_dll_instance::release();
}

bool write_lease::library_enabled() const noexcept
{
    const CLogDLL* const binding = binding_;
    return binding && binding->module.get() && binding->LogIsEnabled && binding->LogIsEnabled();
}

}  // namespace detail

logger_stream::logger_stream(log_level level, const wchar_t* function) noexcept : level_(level), function_(function)
{
    const detail::write_lease lease;
    enabled_ = lease.library_enabled();
}

logger_stream::~logger_stream()
{
    if (!enabled_ || !logging_is_on()) return;
    try {
        const std::wstring text = stream_.str();
        const detail::write_lease lease;
        if (const log_write_fn write = lease.writer()) {
            const int32_t level_value = static_cast<int32_t>(level_);
            write(static_cast<uint16_t>(log_record_kind::message), &level_value, qz::framework::this_module(),
                  function_, L"%s", text.c_str());
        }
    } catch (...) {
        // A record that cannot be composed is dropped; the caller never sees it.
    }
}

namespace {

// Copies at most limit characters of text and terminates; returns the length copied.
size_t bounded_copy(wchar_t* target, const wchar_t* text, size_t limit) noexcept
{
    size_t length = 0;
    if (text)
        while (length < limit && text[length] != L'\0') ++length;
    std::wmemcpy(target, text ? text : L"", length);
    target[length] = L'\0';
    return length;
}

}  // namespace

call_trace::call_trace(const wchar_t* function) noexcept : start_(::timeGetTime()), function_(function)
{
    const size_t length = bounded_copy(call_text_, function, buffer_size - 3);
    call_text_[length] = L'(';
    call_text_[length + 1] = L')';
    call_text_[length + 2] = L'\0';
    bounded_copy(name_, function, buffer_size - 1);
    enter();
}

call_trace::call_trace(const wchar_t* function, const wchar_t* call_text) noexcept
    : start_(::timeGetTime()), function_(function)
{
    bounded_copy(call_text_, call_text, buffer_size - 1);
    bounded_copy(name_, function, buffer_size - 1);
    enter();
}

void call_trace::enter() noexcept
{
    if (!logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level = static_cast<int32_t>(log_level::trace);
        write(static_cast<uint16_t>(log_record_kind::enter), &level, qz::framework::this_module(), name_,
              L"-> %s", call_text_);
    }
}

call_trace::~call_trace()
{
    if (!logging_is_on()) return;
    const detail::write_lease lease;
    if (const log_write_fn write = lease.writer()) {
        const int32_t level = static_cast<int32_t>(log_level::trace);
        const uint32_t elapsed = ::timeGetTime() - start_;
        write(static_cast<uint16_t>(log_record_kind::leave), &level, qz::framework::this_module(), name_,
              L"<- %s [%d]", call_text_, static_cast<int32_t>(elapsed));
    }
}

}  // namespace logging
