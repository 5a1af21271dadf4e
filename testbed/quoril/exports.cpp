// The library's entry point, its plug-in factory and its test exports.
#include <atomic>
#include <new>
#include <string_view>

#include "qzusbizcomm/bus_interfaces.h"
#include "delivery_pool.h"
#include "framework/win32.h"
#include "library.h"
#include "message.h"
#include "quoril_testbed.h"
#include "testbed_log.h"

namespace {

using namespace quoril_testbed;

constexpr std::wstring_view object_name = L"quoril";
std::atomic<int32_t> live_objects{0};

// What QzCreateObject("quoril") hands out: an object answering iquoril.
class factory_object final : public IQzBaseInterface {
public:
    void* GetInterface(const qz::interface_id* iid) noexcept override
    {
        if (!iid) return nullptr;
        if (qz::same_id(*iid, qz::IID_IQzBaseInterface)) return static_cast<IQzBaseInterface*>(this);
        if (qz::same_id(*iid, quoril::IID_iquoril)) return static_cast<quoril::iquoril*>(&the_library());
        return nullptr;
    }
    ~factory_object() = default;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_DETACH) log_call("unload", std::string());
    return TRUE;
}

extern "C" uint32_t QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object) noexcept
{
    if (!object) return ERROR_INVALID_PARAMETER;
    *object = nullptr;
    if (!name || object_name != name || !iid) return ERROR_NOT_FOUND;
    factory_object* const created = new (std::nothrow) factory_object();
    if (!created) return ERROR_NOT_ENOUGH_MEMORY;
    void* const answer = created->GetInterface(iid);
    if (!answer) {
        delete created;
        return ERROR_NOT_FOUND;
    }
    live_objects.fetch_add(1);
    log_call("create", "quoril");
    *object = answer;
    return 0;
}

extern "C" void QzDestroyObject(const wchar_t* name, void* object) noexcept
{
    log_call("destroy", "quoril");
    if (!name || object_name != name || !object) return;
    // Objects are handed out as their IQzBaseInterface (the iquoril answer is the library's own).
    if (object == static_cast<void*>(static_cast<quoril::iquoril*>(&the_library()))) return;
    delete static_cast<factory_object*>(static_cast<IQzBaseInterface*>(object));
    if (live_objects.fetch_sub(1) == 1) pool().wind_down();
}

extern "C" void* QzGetInterface(const qz::interface_id* iid) noexcept
{
    if (iid && qz::same_id(*iid, quoril::IID_iquoril)) return static_cast<quoril::iquoril*>(&the_library());
    return nullptr;
}

extern "C" void QuorilTestbedConfiguration(const char* application, quoril_testbed_line_visitor visitor,
                                           void* context) noexcept
{
    try {
        for (const std::string& line : the_library().described(application)) visitor(line.c_str(), context);
    } catch (...) {
    }
}

extern "C" int64_t QuorilTestbedLiveMessages() noexcept { return message::live_count(); }

extern "C" void* QuorilTestbedOpenChannel(const char* name) noexcept
{
    if (!name) return nullptr;
    try {
        return static_cast<quoril::ichannel*>(the_library().open_channel(name));
    } catch (...) {
        return nullptr;
    }
}

extern "C" void QuorilTestbedQuiesce() noexcept { pool().quiesce(); }
