/*
 * Carries drive calls to the proxy over the drive-actions channel and turns its replies back into
 * result codes. The first Init loads the bus and publishes the bus and channel as one binding; the
 * UnInit that matches it takes both down again. GetDriveInfo and ImmunizeDrive share
 * _SendDriveRequest, which copies that binding, builds the message, waits for the reply and checks
 * that it carries an error value. The two callers then interpret that value, and GetDriveInfo also
 * reads the flags. Init and UnInit run under a recursive lock; requests work from their copy of
 * the binding without it.
 */
#include "immunizer/qzusbizclient_impl.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "bus/bus_loader.h"
#include "bus/bus_settings.h"
#include "bus/module_directory.h"
#include "diagnostics/log_record.h"
#include "framework/failure.h"
#include "framework/module_lifetime.h"
#include "framework/this_module.h"
#include "immunizer/drive_action_messages.h"
#include "qzusbizcomm/result_codes.h"

namespace drive_actions = qz::immunizer::drive_actions;
using logging::log_level;

using qz::result::bad_argument;
using qz::result::bus_unavailable;
using qz::result::not_creatable;
using qz::result::not_sent;
using qz::result::reply_incomplete;

// The log is taken here and not in Init, because Init and the calls refused before it already
// write records.
qzusbizclient_impl::qzusbizclient_impl() noexcept { m_log.acquire(); }

qzusbizclient_impl::~qzusbizclient_impl() { m_log.release(); }

// Counted: with three Init calls the bus is loaded once, and it goes away at the third UnInit. The
// argument is ignored. A failed first call has already brought the count from 1 back to 0 through
// the rollback in _InitUnsafe, so the caller owes no UnInit and the next Init starts from the
// beginning.
uint32_t qzusbizclient_impl::Init(void*) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizclient_impl::Init";
    const logging::call_trace trace(function);
    const std::lock_guard guard(m_lock);
    if (++m_init_count > 1) {
        logging::logger_stream(log_level::info, function) << "Object already initialized.";
        return 0;
    }
    const uint32_t result = _InitUnsafe();
    // Reported for the call that really set the object up; repeated calls returned above.
    if (result == 0) qz::framework::instance_initialised(this);
    return result;
}

// Records are written under the caller's name, passed as function. Building the path and the
// settings can run out of memory, so that part runs inside code_of, which turns the exception into
// a code this noexcept method can return.
uint32_t qzusbizclient_impl::_LoadBus(const wchar_t* function) noexcept
{
    std::error_code ec;
    const std::wstring directory = qz::bus::module_directory(qz::framework::this_module(), ec);
    if (ec) {
        logging::logger_stream(log_level::error, function) << "Failed get current dir err=" << ec.value();
        return static_cast<uint32_t>(ec.value());
    }
    const uint32_t failure = qz::framework::code_of([&] {
        const std::wstring path = qz::bus::join_path(directory, qz::bus::bus_library_file);
        const qz::bus::bus_settings settings = qz::bus::make_explorer_bus_settings();
        m_bus_handle = qz::bus::load_bus(path, settings);
        return 0u;
    });
    // Every failure of Init is logged, this one too.
    if (failure != 0) logging::write_record(log_level::error, function, L"Out of memory");
    return failure;
}

// Runs with m_lock held and the count already at 1, which is what lets the rollback's UnInit reach
// 0 and clean up. The return value is fixed before the guard runs, so the caller still gets the
// original failure code.
uint32_t qzusbizclient_impl::_InitUnsafe() noexcept
{
    static constexpr wchar_t function[] = L"qzusbizclient_impl::_InitUnsafe";
    const logging::call_trace trace(function);
    // Every failure below ends in UnInit through the primary interface, the one
    // clean-up path (the lock is recursive).
    qz::framework::scope_guard rollback([this] { static_cast<IUsbImmunizerClient*>(this)->UnInit(); });
    if (const uint32_t failure = _LoadBus(function)) return failure;
    // _LoadBus returns 0 even when load_bus gave back an empty handle, so the handle needs its own
    // test.
    if (m_bus_handle.empty()) {
        logging::write_record(log_level::error, function, L"Failed to configure bus");
        return bus_unavailable;
    }
    quoril::ibus* const bus = m_bus_handle.get_bus();
    m_bus.store(bus);
    if (!bus) {
        logging::write_record(log_level::error, function, L"Failed to get bus");
        return bus_unavailable;
    }
    quoril::ibus_endpoint* const endpoint = bus->get_endpoint();
    quoril::ichannel* const channel = endpoint ? endpoint->get_channel(drive_actions::channel_name) : nullptr;
    if (!channel) {
        m_channel.clear();
        logging::write_record(log_level::error, function, L"Failed to get channel");
        return bus_unavailable;
    }
    // Published whole: a request never pairs one bus's message with another's channel.
    m_channel.store(qz::bus::channel_holder{bus, channel});
    rollback.dismiss();
    return 0;
}

// A call without a matching Init finds the count at 0 and does nothing, so the count never goes
// negative.
void qzusbizclient_impl::UnInit() noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::UnInit");
    const std::lock_guard guard(m_lock);
    if (m_init_count == 0) return;
    if (--m_init_count == 0) _UnInitUnsafe();
}

void qzusbizclient_impl::_UnInitUnsafe() noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::_UnInitUnsafe");
    // The binding borrows its pointers from the bus handle. It has to be withdrawn before the
    // handle is replaced, or a new request could pick up a bus whose library is already freed.
    m_channel.clear();
    m_bus.store(nullptr);
    m_bus_handle = qz::bus::bus_handle();  // unconfigure, object back, library freed
}

qz::bus::message_ref qzusbizclient_impl::_AcquireMessage(const qz::bus::channel_holder* binding,
                                                         const char* request_name) noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::_AcquireMessage");
    return drive_actions::create_enveloped_message(binding ? binding->bus : nullptr, request_name);
}

// Fills the caller's exchange, so the reply outlives this call and can be read there. A result of
// 0 speaks for the transport and the presence of the error value only; whether the drive operation
// worked is for the caller to read from that value.
uint32_t qzusbizclient_impl::_SendDriveRequest(const wchar_t* function, const char* request_name, const wchar_t* drive,
                                               exchange& messages) noexcept
{
    // One read: the request is made by the bus of the channel it is sent on.
    const qz::bus::channel_holder binding = m_channel.load();
    messages.request = _AcquireMessage(&binding, request_name);
    qz::bus::message_ref& request = messages.request;
    qz::bus::message_ref& reply = messages.reply;
    if (!request) {
        logging::write_record(log_level::error, function, L"Can not acquire message");
        return not_creatable;
    }
    request->set_wstring(drive_actions::key::path, drive);
    request->commit();
    // Waits up to 5000 ms for the reply. The bus's own status is not passed on: a nonzero one
    // becomes not_sent.
    const uint32_t status =
        qz::bus::send_request(binding.channel, request.get(), drive_actions::reply_timeout_ms, reply);
    if (status != 0) {
        // The same text for both requests, immunize_drive too: intended, readers of the log know it.
        logging::write_record(log_level::error, function, L"Failed to get drive info");
        return not_sent;
    }
    if (!reply) {
        logging::write_record(log_level::error, function, L"msgReply is null");
        return reply_incomplete;
    }
    if (!reply->has_key(drive_actions::key::error, quoril::value_type::integer)) {
        logging::write_record(log_level::error, function, L"reply missing error key");
        // Dropped so that a failed call does not leave the caller holding a reply it must not use.
        reply.reset();
        return reply_incomplete;
    }
    return 0;
}

// Writes to info only after the error value is 0 and both flags are present as integers, so on
// failure the caller's structure keeps its old contents.
uint32_t qzusbizclient_impl::GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizclient_impl::GetDriveInfo";
    const logging::call_trace trace(function);
    // Without an out-parameter there is nowhere to put the answer: refused like a missing drive.
    if (!drive || !info) return bad_argument;
    exchange messages;
    if (const uint32_t failure = _SendDriveRequest(function, drive_actions::request::get_drive_info, drive, messages))
        return failure;
    const qz::bus::message_ref& reply = messages.reply;
    // The error arrives sign-extended to 64 bits: -2147024891 gives 0x80070005 again, the code the
    // proxy put in, and the record below prints it in its signed form.
    const uint32_t code = drive_actions::result_of(reply->get_integer(drive_actions::key::error));
    if (code != 0) {
        logging::write_record(log_level::warning, function, L"reply has error code: %d", static_cast<int32_t>(code));
        return code;
    }
    const std::optional<int64_t> removable = drive_actions::find_integer(reply.get(), drive_actions::key::removable);
    const std::optional<int64_t> immunized = drive_actions::find_integer(reply.get(), drive_actions::key::immunized);
    if (!removable || !immunized) {
        logging::write_record(log_level::error, function, L"reply missing keys");
        return reply_incomplete;
    }
    // A nonzero integer of whatever size counts as true, and the record shows it as 1.
    info->removable = *removable != 0;
    info->immunized = *immunized != 0;
    logging::write_record(log_level::info, function, L"Drive: %s removable: %d immunized: %d", drive,
                          static_cast<int32_t>(*removable != 0), static_cast<int32_t>(*immunized != 0));
    return 0;
}

// The reply carries nothing but the error value, so there are no further keys to check. The
// outcome is logged at info level for success and failure alike; a failure adds a warning and is
// returned unchanged.
uint32_t qzusbizclient_impl::ImmunizeDrive(const wchar_t* drive) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizclient_impl::ImmunizeDrive";
    const logging::call_trace trace(function);
    if (!drive) return bad_argument;
    exchange messages;
    if (const uint32_t failure = _SendDriveRequest(function, drive_actions::request::immunize_drive, drive, messages))
        return failure;
    const qz::bus::message_ref& reply = messages.reply;
    const uint32_t code = drive_actions::result_of(reply->get_integer(drive_actions::key::error));
    logging::write_record(log_level::info, function, L"Drive: %s immunize ret: %d", drive, static_cast<int32_t>(code));
    if (code != 0) {
        logging::write_record(log_level::warning, function, L"reply has error code: %d", static_cast<int32_t>(code));
        return code;
    }
    return 0;
}
