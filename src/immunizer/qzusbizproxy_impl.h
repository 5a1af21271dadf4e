#pragma once
// The proxy object, "usb_immunizer_proxy": requests on the drive-actions
// channel are handed to the module service and answered.
#include <cstdint>

#include "diagnostics/log_dll.h"
#include "framework/interfaces.h"

class qzusbizproxy_impl final : public IUsbImmunizerProxy {
public:
    qzusbizproxy_impl() noexcept;
    ~qzusbizproxy_impl();
    qzusbizproxy_impl(const qzusbizproxy_impl&) = delete;
    qzusbizproxy_impl& operator=(const qzusbizproxy_impl&) = delete;

    // IQzBaseInterface
    void* GetInterface(const qz::interface_id* iid) noexcept override;
    // IServPlugin
    uint32_t Init(void* service_main) noexcept override;
    void UnInit() noexcept override;
    uint32_t Start() noexcept override;
    void Stop() noexcept override;
    // IUsbImmunizerProxy
    void Destroy() noexcept override;
    // IUsbImmunizer
    void* DeletingDestructor(unsigned int flags) noexcept override;
    uint32_t GetDriveInfo(const wchar_t* drive, drive_info* info) noexcept override;
    uint32_t ImmunizeDrive(const wchar_t* drive) noexcept override;

private:
    logging::log_dll_ref m_log;
};
