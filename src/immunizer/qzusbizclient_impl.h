#pragma once
// The client object, "usb_immunizer_client": drive requests of a user-side
// process become requests on the drive-actions channel.
#include <cstdint>

#include "diagnostics/log_dll.h"
#include "framework/interfaces.h"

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
    logging::log_dll_ref m_log;
};
