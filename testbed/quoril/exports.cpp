// The library's entry point, its plug-in factory and its test exports.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "delivery_pool.h"
#include "framework/win32.h"
#include "library.h"
#include "message.h"
#include "pipe_client.h"
#include "pipe_server.h"
#include "quoril_testbed.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "slim_sync.h"
#include "testbed_log.h"

namespace {

using namespace quoril_testbed;

constexpr std::wstring_view object_name = L"quoril";
std::atomic<int32_t> live_objects{0};

// The primary interface of a factory object: nothing a peer uses, so that its
// IQzBaseInterface lies at another address.
class factory_core {
public:
    virtual int32_t serial() const noexcept = 0;

protected:
    ~factory_core() = default;
};

// What QzCreateObject("quoril") hands out: an object answering iquoril.
class factory_object final : public factory_core, public object_identity {
public:
    explicit factory_object(int32_t serial) noexcept : serial_(serial) {}
    int32_t serial() const noexcept override { return serial_; }
    void* GetInterface(const qz::interface_id* iid) noexcept override
    {
        if (!iid) return nullptr;
        if (qz::same_id(*iid, qz::IID_IQzBaseInterface)) return identity();
        if (qz::same_id(*iid, quoril::IID_iquoril)) return static_cast<quoril::iquoril*>(&the_library());
        return nullptr;
    }

private:
    const int32_t serial_;
};

// The IQzBaseInterface pointers handed out and not yet taken back.
testbed::slim_lock live_lock;
std::vector<factory_object*> live;

// The object whose IQzBaseInterface pointer this is, taken off the live list; null for any other pointer.
factory_object* take_live(void* pointer) noexcept
{
    const std::lock_guard guard(live_lock);
    const auto found = std::find_if(live.begin(), live.end(), [pointer](factory_object* o) {
        return static_cast<void*>(o->identity()) == pointer;
    });
    if (found == live.end()) return nullptr;
    factory_object* const object = *found;
    live.erase(found);
    return object;
}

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
    factory_object* const created = new (std::nothrow) factory_object(live_objects.load() + 1);
    if (!created) return ERROR_NOT_ENOUGH_MEMORY;
    void* const answer = created->GetInterface(iid);
    if (!answer) {
        delete created;
        return ERROR_NOT_FOUND;
    }
    try {
        const std::lock_guard guard(live_lock);
        live.push_back(created);
    } catch (const std::bad_alloc&) {
        delete created;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    live_objects.fetch_add(1);
    log_call("create", "quoril");
    *object = answer;
    return 0;
}

extern "C" void QzDestroyObject(const wchar_t* name, void* object) noexcept
{
    // Only the IQzBaseInterface pointer of a live object is taken back (not its
    // iquoril answer, which is the library's own, nor any other interface).
    factory_object* const found = name && object_name == name ? take_live(object) : nullptr;
    log_call("destroy", found ? "quoril" : "quoril refused");
    if (!found) return;
    delete found;
    // The last object: its delivery threads end before this returns, so a host
    // that frees the library or exits next cuts none off in the middle of its exit.
    if (live_objects.fetch_sub(1) == 1) pool().quiesce();
}

extern "C" void* QzGetInterface(const qz::interface_id* iid) noexcept
{
#ifdef QZ_PEER_FAULT_WRONG_ID
    // A faulty build for the peer checks: the process's interface under another identifier.
    if (iid && qz::same_id(*iid, quoril::IID_ibus)) return static_cast<quoril::iquoril*>(&the_library());
    return nullptr;
#endif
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

extern "C" int64_t QuorilTestbedPipeListening(int64_t* instances) noexcept
{
    int64_t all = 0;
    const int64_t listening = pipe_server::listening_in_process(all);
    if (instances) *instances = all;
    return listening;
}

extern "C" uint32_t QuorilTestbedFilterSubscription(quoril::isubscription* subscription, const char* key,
                                                    const char* value) noexcept
{
    if (!subscription || !key || !value) return ERROR_INVALID_PARAMETER;
    return the_library().filter_subscription(subscription, key, value);
}

extern "C" uint32_t QuorilTestbedLastRefusal(quoril_testbed_line_visitor visitor, void* context) noexcept
{
    std::string text;
    const uint32_t code = last_transport_refusal(text);
    if (code && visitor) visitor(text.c_str(), context);
    return code;
}
