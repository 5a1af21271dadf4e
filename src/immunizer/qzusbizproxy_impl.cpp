#include "immunizer/qzusbizproxy_impl.h"

#include <new>

#include "immunizer/interface_table.h"

qzusbizproxy_impl::qzusbizproxy_impl() noexcept { m_log.acquire(); }

qzusbizproxy_impl::~qzusbizproxy_impl() { m_log.release(); }

void* qzusbizproxy_impl::GetInterface(const qz::interface_id* iid) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizproxy_impl::GetInterface";
    const logging::call_trace trace(function);
    IUsbImmunizerProxy* const primary = this;
    const qz::immunizer::interface_entry table[] = {
        {&qz::IID_IQzBaseInterface, L"IQzBaseInterface", primary},
        {&qz::IID_IServPlugin, L"IServPlugin", primary},
        {&qz::IID_IUsbImmunizerProxy, L"IUsbImmunizerProxy", primary},
        {&qz::IID_IUsbImmunizer, L"IUsbImmunizer", static_cast<IUsbImmunizer*>(this)},
    };
    return qz::immunizer::answer_interface(table, iid, function);
}

uint32_t qzusbizproxy_impl::Init(void*) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::Init");
    return 0;
}

void qzusbizproxy_impl::UnInit() noexcept { const logging::call_trace trace(L"qzusbizproxy_impl::UnInit"); }

uint32_t qzusbizproxy_impl::Start() noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::Start");
    return 0;
}

void qzusbizproxy_impl::Stop() noexcept { const logging::call_trace trace(L"qzusbizproxy_impl::Stop"); }

void qzusbizproxy_impl::Destroy() noexcept { static_cast<IUsbImmunizer*>(this)->DeletingDestructor(1); }

void* qzusbizproxy_impl::DeletingDestructor(unsigned int flags) noexcept
{
    this->~qzusbizproxy_impl();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

uint32_t qzusbizproxy_impl::GetDriveInfo(const wchar_t*, drive_info*) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::GetDriveInfo");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

uint32_t qzusbizproxy_impl::ImmunizeDrive(const wchar_t*) noexcept
{
    const logging::call_trace trace(L"qzusbizproxy_impl::ImmunizeDrive");
    return ERROR_CALL_NOT_IMPLEMENTED;
}
