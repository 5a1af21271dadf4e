/*
 * Answers drive and autorun requests from the drive-actions channel by calling the module client,
 * and posts that client's notifications back to the channel. A message enters through the static
 * _OnMessageReceived, which counts the delivery, then passes the version check and the handler
 * table; the chosen handler calls the module client and ends in _Reply. Notifications go through
 * _Post. Init, UnInit and the destructor all end the subscription and wait for running deliveries
 * before they touch what a handler uses. The public drive calls skip the channel and reach the
 * module client directly.
 */
#include "immunizer/qzusbizproxy_impl.h"

#include <new>
#include <string>
#include <utility>

#include "bus/bus_loader.h"
#include "diagnostics/log_record.h"
#include "framework/failure.h"
#include "framework/module_lifetime.h"
#include "immunizer/drive_action_messages.h"
#include "qzusbizcomm/result_codes.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace drive_actions = qz::immunizer::drive_actions;
using logging::log_level;
using logging::logger_stream;
using logging::write_record;

namespace {

using qz::result::bad_argument;
using qz::result::not_found;

// Result codes are logged as signed numbers, the form the client's records use too: 0x80070005
// appears as -2147024891.
constexpr int32_t signed_code(uint32_t code) noexcept { return static_cast<int32_t>(code); }

// Silent for 0, so callers can pass each result without testing it first.
void report_module_error(const wchar_t* function, uint32_t result) noexcept
{
    if (result != 0) logger_stream(log_level::error, function) << "zorva client error: " << signed_code(result);
}

// The proxy's deliveries (one proxy at a time in the process): a static of the
// module, so that a delivery called after its proxy is gone still finds it.
constinit qz::immunizer::running_deliveries proxy_deliveries;

}  // namespace

// Copies the path into the record and runs one module client operation on it; the operation leaves
// its findings in the same record. The copy allocates and may throw, so it happens inside code_of,
// and a failure reaches the caller as an ordinary result code instead of leaving a noexcept
// method.
template <class Operation>
uint32_t qzusbizproxy_impl::_CallForDrive(const wchar_t* path, zorva::drive_record& record,
                                          Operation operation) noexcept
{
    return qz::framework::code_of([&] {
        record.path = path;
        return (m_module_client.*operation)(record);
    });
}

// False means the request had no path stored as a wide string: the operation was not called,
// result is unchanged and the handler returns without replying. True says only that the operation
// ran; its success or failure is in result, and that does get a reply.
template <class Operation>
bool qzusbizproxy_impl::_CallForRequest(const wchar_t* function, quoril::imessage* request, const wchar_t* missing_text,
                                        zorva::drive_record& record, Operation operation, uint32_t& result) noexcept
{
    const wchar_t* const path = drive_actions::find_wstring(request, drive_actions::key::path);
    if (!path) {
        write_record(log_level::error, function, missing_text);
        return false;
    }
    result = _CallForDrive(path, record, operation);
    return true;
}

// Fills the table that maps a request's method name to its handler. A new request needs an entry
// here, since a name that is not found is dropped. The table stays unchanged until the destructor
// clears it after the last delivery, so deliveries look names up without a lock.
qzusbizproxy_impl::qzusbizproxy_impl() noexcept
{
    try {
        m_handlers.emplace(drive_actions::request::get_drive_info, &qzusbizproxy_impl::_OnGetDriveInfoHandler);
        m_handlers.emplace(drive_actions::request::immunize_drive, &qzusbizproxy_impl::_OnImmunizeDriveHandler);
        m_handlers.emplace(drive_actions::request::get_autorun_feature_info,
                           &qzusbizproxy_impl::_OnGetAutorunFeatureInfoHandler);
        m_handlers.emplace(drive_actions::request::disable_autorun_feature,
                           &qzusbizproxy_impl::_OnDisableAutorunFeatureHandler);
    } catch (const std::bad_alloc&) {
        m_handlers.clear();  // out of memory at creation: requests are dropped, never half-dispatched
    }
    m_log.acquire();
}

// Repeats the first two steps of UnInit, so that an object destroyed without it leaves no delivery
// running. After a normal UnInit they find nothing left to end.
qzusbizproxy_impl::~qzusbizproxy_impl()
{
    // The subscription ends first and the deliveries still running are waited
    // for: they would otherwise reach a module client that is being destroyed.
    m_subscription.reset();
    proxy_deliveries.close_and_wait();
    m_handlers.clear();
    m_log.release();
}

// Takes the bus from find_loaded_bus and, unlike the client, loads none itself. The pair is
// published for replies and posts and also handed back in holder, so that Init subscribes on the
// same channel. On failure holder is left as it was.
uint32_t qzusbizproxy_impl::_BindChannel(const wchar_t* function, qz::bus::channel_holder& holder) noexcept
{
    quoril::ibus* const bus = qz::bus::find_loaded_bus();
    m_bus.store(bus);
    if (!bus) {
        write_record(log_level::error, function, L"Failed to get m_bus");
        return not_found;
    }
    quoril::ibus_endpoint* const endpoint = bus->get_endpoint();
    quoril::ichannel* const channel = endpoint ? endpoint->get_channel(drive_actions::channel_name) : nullptr;
    if (!channel) {
        write_record(log_level::error, function, L"Failed to get quoril channel");
        return not_found;
    }
    holder = qz::bus::channel_holder{bus, channel};
    m_channel.store(holder);
    return 0;
}

// Not counted, unlike the client's Init: each call sets everything up again, and one UnInit ends
// it. If a repeated call fails, the rollback also takes down what the earlier successful call had
// built. service_main is cast without a check, so it has to be a ServMain pointer.
uint32_t qzusbizproxy_impl::Init(void* service_main) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::Init";
    const logging::call_trace trace(function);
    // A repeated Init renews the module client: no delivery may use it meanwhile.
    m_subscription.reset();
    proxy_deliveries.close_and_wait();

    // Every failure below ends in UnInit, the one clean-up path.
    qz::framework::scope_guard rollback([this] { UnInit(); });
    // Comes before the channel is bound and subscribed, because a request handler calls straight
    // into this client. The proxy registers itself as the observer that receives the on_
    // notifications.
    const uint32_t client_result = m_module_client.init(static_cast<ServMain*>(service_main),
                                                        static_cast<usb_immunizer_zorva_client_observer*>(this));
    if (client_result != 0) {
        logger_stream(log_level::error, function) << "Zorva client error: " << client_result;
        return client_result;
    }

    qz::bus::channel_holder holder;
    if (const uint32_t failure = _BindChannel(function, holder)) return failure;
    // Must precede set_handler: a message may arrive as soon as the handler is set, and a delivery
    // that finds no owner is dropped.
    proxy_deliveries.open(this);

    m_subscription = qz::bus::subscribe_channel(holder);  // a previous one ends after the new one is stored
    if (!m_subscription) {
        write_record(log_level::warning, function, L"Failed to get quoril channel subscribe");
        // Without a subscription no request can reach the proxy: that is not a working proxy.
        return not_found;
    }
    // The context only has to be non-null for the static handler; the proxy itself is taken from
    // the delivery count.
    m_subscription->set_handler(&qzusbizproxy_impl::_OnMessageReceived, this, 0);
    rollback.dismiss();
    qz::framework::instance_initialised(this);
    return 0;
}

// The order matters: first no new deliveries, then none running, then the binding and last the
// module client, which a running handler could still be calling. It also serves as Init's
// rollback, so it has to cope with a proxy that is only partly set up.
void qzusbizproxy_impl::UnInit() noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::UnInit");
    m_subscription.reset();
    // Whatever the bus's unsubscribe waited for, no delivery runs past this.
    proxy_deliveries.close_and_wait();
    m_channel.clear();  // posts and replies still running keep their own copy
    m_bus.store(nullptr);
    m_module_client.uninit();
}

// Runs in the caller's thread without a message. A property the module client did not report reads
// as false, so false can also mean unknown. On failure info is not written.
uint32_t qzusbizproxy_impl::GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::GetDriveInfo";
    const logging::call_trace trace(function);
    if (!drive || !info) return bad_argument;
    zorva::drive_record record;
    const uint32_t result = _CallForDrive(drive, record, &zorva::usb_immunizer_zorva_client::get_drive_info);
    if (result != 0) {
        report_module_error(function, result);
        return result;
    }
    info->removable = record.removable.value_or(false);
    info->immunized = record.immunized.value_or(false);
    return 0;
}

// The result is returned as it came; a nonzero one is logged on the way.
uint32_t qzusbizproxy_impl::ImmunizeDrive(const wchar_t* drive) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::ImmunizeDrive";
    const logging::call_trace trace(function);
    if (!drive) return bad_argument;
    zorva::drive_record record;
    const uint32_t result = _CallForDrive(drive, record, &zorva::usb_immunizer_zorva_client::immunize_drive);
    report_module_error(function, result);
    return result;
}

// Serves posts, which carry the module, method and version envelope. Replies are created bare in
// _Reply.
qz::bus::message_ref qzusbizproxy_impl::_AcquireMessage(const qz::bus::channel_holder* holder,
                                                        const char* name) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::_AcquireMessage");
    return drive_actions::create_enveloped_message(holder ? holder->bus : nullptr, name);
}

void qzusbizproxy_impl::_OnMessageReceived(quoril::imessage* message, void* context) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnMessageReceived";
    if (!context) {
        const logging::call_trace trace(function);
        return;
    }
    // Counted around the trace as well: the teardown waits until nothing of
    // the delivery is left but returning to the bus. The proxy is the count's,
    // never read from the context: the bus may call a delivery it began before
    // the teardown only after the proxy is gone.
    const qz::immunizer::running_deliveries::scope delivery(proxy_deliveries);
    const logging::call_trace trace(function);
    // Without an owner the deliveries are closed, and the message is dropped before any proxy
    // member is touched.
    if (auto* const proxy = static_cast<qzusbizproxy_impl*>(delivery.owner())) proxy->_OnMessageReceived(message);
}

// Picks the handler for one message. A wrong version, a missing or empty method and an unknown
// name each end here without a reply; only the version mismatch leaves a warning. A null message
// fails the version check too, so the code below it can rely on a real one.
void qzusbizproxy_impl::_OnMessageReceived(quoril::imessage* message) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnMessageReceived";
    const logging::call_trace trace(function);
    if (!drive_actions::has_expected_version(message)) {
        write_record(log_level::warning, function, L"message version mismatch!");
        return;
    }
    const char* const method = drive_actions::find_string(message, drive_actions::key::method);
    if (!method || !*method) return;
    write_record(log_level::trace, function, L"message method: %hs", method);
    const auto entry = m_handlers.find(std::string_view(method));
    if (entry == m_handlers.end()) return;
    (this->*entry->second)(message);
}

// Sends the outcome of a request back to its sender. Failures are answered as well, with the error
// value alone. For result 0 with removable true and immunized not reported, the reply holds error
// 0, removable 1 and immunized 0; for 0x80070005 it holds just error -2147024891. The flags point
// to the handler's local values, which is fine because they are read before this returns.
void qzusbizproxy_impl::_Reply(const wchar_t* function, quoril::imessage* request, uint32_t result,
                               const wchar_t* no_reply_text, const char* replied_text,
                               std::initializer_list<result_flag> flags) noexcept
{
    report_module_error(function, result);
    const qz::bus::channel_holder holder = m_channel.load();
    qz::bus::message_ref reply = drive_actions::create_bare_message(holder.bus);
    if (!reply) {
        write_record(log_level::error, function, no_reply_text);
        return;
    }
    reply->set_integer(drive_actions::key::error, drive_actions::error_value(result));
    // Flags go out on success only; after a failure the record may not have been filled in, and
    // the client stops at a nonzero error before looking for them.
    if (result == 0)
        for (const result_flag& flag : flags) reply->set_integer(flag.key, drive_actions::flag_value(*flag.value));
    reply->commit();
    request->reply(reply.get());
    logger_stream(log_level::info, function) << replied_text;
}

// The record lives in this frame: the operation fills it, and _Reply reads its two properties
// through pointers before the frame ends.
void qzusbizproxy_impl::_OnGetDriveInfoHandler(quoril::imessage* request) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnGetDriveInfoHandler";
    const logging::call_trace trace(function);
    zorva::drive_record record;
    uint32_t result = 0;
    if (!_CallForRequest(function, request, L"get_drive_info missing key", record,
                         &zorva::usb_immunizer_zorva_client::get_drive_info, result))
        return;
    _Reply(function, request, result, L"Can not acquire reply: get_drive_info", "Replied to message get_drive_info",
           {{drive_actions::key::removable, &record.removable}, {drive_actions::key::immunized, &record.immunized}});
}

// The flag list is empty because the sender learns the outcome from the error value alone.
void qzusbizproxy_impl::_OnImmunizeDriveHandler(quoril::imessage* request) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnImmunizeDriveHandler";
    const logging::call_trace trace(function);
    zorva::drive_record record;
    uint32_t result = 0;
    if (!_CallForRequest(function, request, L"immunize_drive missing key", record,
                         &zorva::usb_immunizer_zorva_client::immunize_drive, result))
        return;
    _Reply(function, request, result, L"Can not acquire reply: immunize_drive", "Replied to message immunize_drive",
           {});
}

// Concerns no drive, so no path is required and a request without one is still answered. If the
// module client reports no state, enabled stays empty and is sent as 0.
void qzusbizproxy_impl::_OnGetAutorunFeatureInfoHandler(quoril::imessage* request) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnGetAutorunFeatureInfoHandler";
    const logging::call_trace trace(function);
    std::optional<bool> enabled;
    const uint32_t result = m_module_client.get_autorun_feature_info(enabled);
    _Reply(function, request, result, L"Can not acquire reply: get_autorun_feature_info",
           "Replied to message get_autorun_feature_info", {{drive_actions::key::enabled, &enabled}});
}

// Needs no path either; the reply consists of the error value.
void qzusbizproxy_impl::_OnDisableAutorunFeatureHandler(quoril::imessage* request) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::_OnDisableAutorunFeatureHandler";
    const logging::call_trace trace(function);
    const uint32_t result = m_module_client.disable_autorun_feature();
    _Reply(function, request, result, L"Can not acquire reply: disable_autorun_feature",
           "Replied to message disable_autorun_feature", {});
}

// One-way: nothing waits for an answer, and a failure is logged but not returned, so the module
// client's notification is never held up by an error here. A null path leaves the key out of the
// message altogether.
void qzusbizproxy_impl::_Post(const wchar_t* function, const char* name, const wchar_t* path,
                              const wchar_t* no_message_text) noexcept
{
    // One read: the message and the post belong to the same bus and channel.
    const qz::bus::channel_holder holder = m_channel.load();
    qz::bus::message_ref message = _AcquireMessage(&holder, name);
    if (!message) {
        write_record(log_level::error, function, no_message_text);
        return;
    }
    if (path) message->set_wstring(drive_actions::key::path, path);
    const uint32_t status = qz::bus::post_message(holder.channel, message.get());
    if (status != 0) logger_stream(log_level::error, function) << "Post message " << name << " error: " << status;
    else logger_stream(log_level::info, function) << "Posted message " << name;
}

// Called by the module client as its observer. Only the path is passed on; the record's other
// properties are not part of the post.
void qzusbizproxy_impl::on_drive_immunized(const zorva::drive_record& drive) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::on_drive_immunized");
    _Post(trace.function(), drive_actions::post::drive_immunized, drive.path.c_str(),
          L"Can not acquire message: drive_immunized");
}

// The reported value is ignored: the post's name is the whole message, and the null path keeps the
// path key out.
void qzusbizproxy_impl::on_autorun_feature_disabled(const std::optional<bool>&) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::on_autorun_feature_disabled");
    _Post(trace.function(), drive_actions::post::autorun_feature_disabled, nullptr,
          L"Can not acquire message: autorun_feature_disabled");
}
