#pragma once
// The client object, "usb_immunizer_client": drive requests of a user-side
// process become requests on the drive-actions channel.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "bus/bus_handle.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "bus/message_ref.h"
#include "diagnostics/log_dll.h"
#include "qzusbizcomm/interfaces.h"

class qzusbizclient_impl final : public IUsbImmunizerClient {
public:
    qzusbizclient_impl() noexcept;
    ~qzusbizclient_impl();
    qzusbizclient_impl(const qzusbizclient_impl&) = delete;
    qzusbizclient_impl& operator=(const qzusbizclient_impl&) = delete;

    // IQzBaseInterface
    void* GetInterface(const qz::interface_id* iid) noexcept override;
    // IServPlugin
    uint32_t Init(void* service_main) noexcept override;
    void UnInit() noexcept override;
    uint32_t Start() noexcept override;
    void Stop() noexcept override;
    // IUsbImmunizerClient
    void Destroy() noexcept override;
    // IUsbImmunizer
    void* DeletingDestructor(unsigned int flags) noexcept override;
    uint32_t GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept override;
    uint32_t ImmunizeDrive(const wchar_t* drive) noexcept override;

private:
    // The bus that creates the messages and the channel they are sent on.
    // Borrowed from the bus handle; atomic because requests read them without
    // the lock while Init or UnInit may write them.
    struct channel_binding {
        std::atomic<quoril::ibus*> bus{nullptr};
        std::atomic<quoril::ichannel*> channel{nullptr};
    };

    uint32_t _InitUnsafe() noexcept;
    void _UnInitUnsafe() noexcept;
    qz::bus::message_ref _AcquireMessage(const char* request_name) noexcept;
    // Builds, sends and releases a request with "path"; reply is empty unless the result is 0.
    uint32_t _SendDriveRequest(const wchar_t* function, const char* request_name, const wchar_t* drive,
                               qz::bus::message_ref& reply) noexcept;

    qz::bus::bus_handle m_bus_handle;
    std::atomic<quoril::ibus*> m_bus{nullptr};
    channel_binding m_channel;
    std::recursive_mutex m_lock;
    int32_t m_init_count = 0;
    logging::log_dll_ref m_log;
};
