#pragma once
// The client object, "usb_immunizer_client": drive requests of a user-side
// process become requests on the drive-actions channel.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "bus/bus_handle.h"
#include "bus/channel_subscription.h"
#include "bus/message_ref.h"
#include "bus/published_channel.h"
#include "diagnostics/log_dll.h"
#include "immunizer/immunizer_object.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::immunizer {
inline constexpr object_identity client_identity{&IID_IUsbImmunizerClient, L"IUsbImmunizerClient",
                                                 L"qzusbizclient_impl::GetInterface", L"qzusbizclient_impl::Start",
                                                 L"qzusbizclient_impl::Stop"};
}  // namespace qz::immunizer

class qzusbizclient_impl final
    : public qz::immunizer::immunizer_object<qzusbizclient_impl, IUsbImmunizerClient, qz::immunizer::client_identity> {
public:
    qzusbizclient_impl() noexcept;
    ~qzusbizclient_impl();
    qzusbizclient_impl(const qzusbizclient_impl&) = delete;
    qzusbizclient_impl& operator=(const qzusbizclient_impl&) = delete;

    // GetInterface, Start, Stop, Destroy and the deleting destructor: immunizer_object.
    // IServPlugin
    uint32_t Init(void* service_main) noexcept override;
    void UnInit() noexcept override;
    // IUsbImmunizer
    uint32_t GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept override;
    uint32_t ImmunizeDrive(const wchar_t* drive) noexcept override;

private:
    // One request and its reply. The reply is declared last: it is read and
    // given back before the request, which a bus may tie it to.
    struct exchange {
        qz::bus::message_ref request;
        qz::bus::message_ref reply;
    };

    uint32_t _InitUnsafe() noexcept;
    // The bus library beside this module, loaded and configured into the bus
    // handle; 0, or the module_directory code (with its record) or 8.
    uint32_t _LoadBus(const wchar_t* function) noexcept;
    void _UnInitUnsafe() noexcept;
    // On the bus of binding, read once by the caller.
    qz::bus::message_ref _AcquireMessage(const qz::bus::channel_holder* binding, const char* request_name) noexcept;
    // Builds and sends a request with "path"; the reply is held and has "error"
    // as an integer when the result is 0.
    uint32_t _SendDriveRequest(const wchar_t* function, const char* request_name, const wchar_t* drive,
                               exchange& messages) noexcept;

    qz::bus::bus_handle m_bus_handle;
    // Written by Init and UnInit and never read, on purpose: requests use the
    // channel binding; the field stays part of the object's layout.
    std::atomic<quoril::ibus*> m_bus{nullptr};
    // The bus that creates the messages and the channel they are sent on, as
    // one record: borrowed from the bus handle, read by requests without the
    // lock while Init or UnInit may replace it.
    qz::bus::published_channel m_channel;
    std::recursive_mutex m_lock;
    int32_t m_init_count = 0;
    logging::log_dll_ref m_log;
};
