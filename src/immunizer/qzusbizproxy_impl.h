#pragma once
// The proxy object, "usb_immunizer_proxy": requests on the drive-actions
// channel are handed to the module service and answered; module events become
// posts on the channel.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "bus/channel_subscription.h"
#include "bus/message_ref.h"
#include "bus/published_channel.h"
#include "diagnostics/log_dll.h"
#include "immunizer/immunizer_object.h"
#include "immunizer/running_deliveries.h"
#include "module_service/usb_immunizer_zorva_client.h"
#include "module_service/usb_immunizer_zorva_client_observer.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::immunizer {
inline constexpr object_identity proxy_identity{&IID_IUsbImmunizerProxy, L"IUsbImmunizerProxy",
                                                L"qzusbizproxy_impl::GetInterface", L"qzusbizproxy_impl::Start",
                                                L"qzusbizproxy_impl::Stop"};
}  // namespace qz::immunizer

class qzusbizproxy_impl final
    : public qz::immunizer::immunizer_object<qzusbizproxy_impl, IUsbImmunizerProxy, qz::immunizer::proxy_identity>,
      public zorva::usb_immunizer_zorva_client_observer {
public:
    qzusbizproxy_impl() noexcept;
    ~qzusbizproxy_impl();
    qzusbizproxy_impl(const qzusbizproxy_impl&) = delete;
    qzusbizproxy_impl& operator=(const qzusbizproxy_impl&) = delete;

    // GetInterface, Start, Stop, Destroy and the deleting destructor: immunizer_object.
    // IServPlugin
    uint32_t Init(void* service_main) noexcept override;
    void UnInit() noexcept override;
    // IUsbImmunizer
    uint32_t GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept override;
    uint32_t ImmunizeDrive(const wchar_t* drive) noexcept override;

    // usb_immunizer_zorva_client_observer, on the plug-in's callback thread
    void on_drive_immunized(const zorva::drive_record& drive) noexcept override;
    void on_autorun_feature_disabled(const std::optional<bool>& state) noexcept override;

private:
    using handler = void (qzusbizproxy_impl::*)(quoril::imessage* request) noexcept;

    // The message_handler registered with the subscription.
    static void _OnMessageReceived(quoril::imessage* message, void* context) noexcept;
    void _OnMessageReceived(quoril::imessage* message) noexcept;

    void _OnGetDriveInfoHandler(quoril::imessage* request) noexcept;
    void _OnImmunizeDriveHandler(quoril::imessage* request) noexcept;
    void _OnGetAutorunFeatureInfoHandler(quoril::imessage* request) noexcept;
    void _OnDisableAutorunFeatureHandler(quoril::imessage* request) noexcept;

    // record.path = path, then the module client's operation on the record;
    // 8 when the path cannot be copied.
    template <class Operation>
    uint32_t _CallForDrive(const wchar_t* path, zorva::drive_record& record, Operation operation) noexcept;
    // The same with the request's "path"; false, with missing_text written, when it has none.
    template <class Operation>
    bool _CallForRequest(const wchar_t* function, quoril::imessage* request, const wchar_t* missing_text,
                         zorva::drive_record& record, Operation operation, uint32_t& result) noexcept;

    // The host's bus and the channel into m_bus and m_channel (holder: the
    // record stored); 0, or the code with its record.
    uint32_t _BindChannel(const wchar_t* function, qz::bus::channel_holder& holder) noexcept;
    // On the bus of holder, read once by the caller.
    qz::bus::message_ref _AcquireMessage(const qz::bus::channel_holder* holder, const char* name) noexcept;
    // The reply steps every handler ends with; result flags are set only when result is 0.
    struct result_flag {
        const char* key;
        const std::optional<bool>* value;
    };
    void _Reply(const wchar_t* function, quoril::imessage* request, uint32_t result, const wchar_t* no_reply_text,
                const char* replied_text, std::initializer_list<result_flag> flags) noexcept;
    void _Post(const wchar_t* function, const char* name, const wchar_t* path, const wchar_t* no_message_text) noexcept;

    // Written by Init and UnInit and never read, on purpose: deliveries and posts
    // use m_channel; the field stays part of the object's layout.
    std::atomic<quoril::ibus*> m_bus{nullptr};
    qz::bus::published_channel m_channel;
    qz::bus::subscription_holder m_subscription;
    std::unordered_map<std::string_view, handler> m_handlers;
    zorva::usb_immunizer_zorva_client m_module_client;
    logging::log_dll_ref m_log;
};
