#include "immunizer/qzusbizclient_impl.h"

#include <new>

#include "immunizer/interface_table.h"

qzusbizclient_impl::qzusbizclient_impl() noexcept { m_log.acquire(); }

qzusbizclient_impl::~qzusbizclient_impl() { m_log.release(); }

void* qzusbizclient_impl::GetInterface(const qz::interface_id* iid) noexcept
{
    static constexpr wchar_t function[] = L"qzusbizclient_impl::GetInterface";
    const logging::call_trace trace(function);
    IUsbImmunizerClient* const primary = this;
    const qz::immunizer::interface_entry table[] = {
        {&qz::IID_IQzBaseInterface, L"IQzBaseInterface", primary},
        {&qz::IID_IServPlugin, L"IServPlugin", primary},
        {&qz::IID_IUsbImmunizerClient, L"IUsbImmunizerClient", primary},
        {&qz::IID_IUsbImmunizer, L"IUsbImmunizer", static_cast<IUsbImmunizer*>(this)},
    };
    return qz::immunizer::answer_interface(table, iid, function);
}

uint32_t qzusbizclient_impl::Init(void*) noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::Init");
    return 0;
}

void qzusbizclient_impl::UnInit() noexcept { const logging::call_trace trace(L"qzusbizclient_impl::UnInit"); }

uint32_t qzusbizclient_impl::Start() noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::Start");
    return 0;
}

void qzusbizclient_impl::Stop() noexcept { const logging::call_trace trace(L"qzusbizclient_impl::Stop"); }

void qzusbizclient_impl::Destroy() noexcept { static_cast<IUsbImmunizer*>(this)->DeletingDestructor(1); }

void* qzusbizclient_impl::DeletingDestructor(unsigned int flags) noexcept
{
    this->~qzusbizclient_impl();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

uint32_t qzusbizclient_impl::GetDriveInfo(const wchar_t*, drive_info*) noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::GetDriveInfo");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

uint32_t qzusbizclient_impl::ImmunizeDrive(const wchar_t*) noexcept
{
    const logging::call_trace trace(L"qzusbizclient_impl::ImmunizeDrive");
    return ERROR_CALL_NOT_IMPLEMENTED;
}
