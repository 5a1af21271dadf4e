// The testbed configuration library: the "productinfo" plug-in with texts
// by group and key.
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dll/runtime_release.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "kelvaro_testbed.h"
#include "platform_text.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/product_info_interface.h"
#include "slim_sync.h"

namespace {

using text_key = std::pair<int32_t, std::wstring>;

// The test script and the call record, shared by the plug-in object and the exported functions.
// The KelvaroTestbed functions write the script here and read the record back; get_text, Init,
// Start, GetInterface and QzCreateObject look up their answers here, and log_call appends a line.
// One lock covers all the fields and the list of live plug-ins, so log_call, which takes that lock
// itself, has to run before a caller takes it.
struct state {
    testbed::slim_lock lock;
    // Ordered by group, then key, both compared exactly: (306, "App") does not find (306, "app").
    // An entry without a value answers null, just like a missing one.
    std::map<text_key, std::optional<std::wstring>> texts;
    std::vector<std::string> calls;
    // Zero lets the step succeed; any other value is returned as that step's status.
    uint32_t fail_create = 0, fail_init = 0, fail_start = 0;
    bool no_interface = false;

    state() { reset(); }
    // Plug-ins already handed out are not touched: they stay on the live list and answer from the
    // restored texts.
    void reset()
    {
        texts.clear();
        texts[{400, L"Desktop"}] = L"Default";
        texts[{306, L"app"}] = L"QzApp";
        texts[{306, L"vaultex"}] = L"QzVault";
        calls.clear();
        fail_create = fail_init = fail_start = 0;
        no_interface = false;
    }
};

state& the_state()
{
    static state instance;
    return instance;
}

void log_call(const std::string& line) noexcept
{
    try {
        // Looks in the host executable, since a null module name means the file the process was
        // started from. A host without the export gives null, and the line is then only kept.
        const auto observe =
            qz::framework::proc<kelvaro_testbed_observe_fn>(::GetModuleHandleW(nullptr), "kelvaro_testbed_observe");
        const std::lock_guard guard(the_state().lock);
        the_state().calls.push_back(line);
        // Called with the lock held, so the observer sees lines in the order they are kept. It
        // must not call back into anything here that takes the lock.
        if (observe) observe(line.c_str());
    } catch (...) {
    }
}

// The plug-in's IQzBaseInterface as a base of its own, at another address
// than its IServPlugin: the destroy export takes back only this pointer.
class object_identity : public IQzBaseInterface {
public:
    IQzBaseInterface* identity() noexcept { return this; }

protected:
    // Protected and not virtual, so nobody can delete through this base; the object is deleted as
    // a product_info.
    ~object_identity() = default;
};

class product_info final : public IServPlugin, public qz::bus::iproduct_info, public object_identity {
public:
    void* GetInterface(const qz::interface_id* iid) noexcept override
    {
        if (!iid) return nullptr;
        if (qz::same_id(*iid, qz::IID_IQzBaseInterface)) return identity();
        // Each base has its own address, so the cast must happen before the pointer becomes void*:
        // the caller reads it back as exactly the interface it asked for.
        if (qz::same_id(*iid, qz::IID_IServPlugin)) return static_cast<IServPlugin*>(this);
        if (qz::same_id(*iid, qz::bus::IID_iproduct_info)) {
            log_call("GetInterface iproduct_info");
            const std::lock_guard guard(the_state().lock);
            return the_state().no_interface ? nullptr : static_cast<qz::bus::iproduct_info*>(this);
        }
        return nullptr;
    }
    uint32_t Init(void*) noexcept override
    {
        // Recorded even when the script makes the step fail, so a test can tell a failed Init from
        // one that was not called.
        log_call("Init");
        const std::lock_guard guard(the_state().lock);
        return the_state().fail_init;
    }
    void UnInit() noexcept override { log_call("UnInit"); }
    uint32_t Start() noexcept override
    {
        log_call("Start");
        const std::lock_guard guard(the_state().lock);
        return the_state().fail_start;
    }
    void Stop() noexcept override { log_call("Stop"); }

    const wchar_t* get_text(int32_t group, const wchar_t* key) noexcept override
    {
        log_call("get_text " + std::to_string(group) + " " + testbed::utf8(key));
#ifdef QZ_PEER_FAULT_CRASH
        // A faulty build for the peer checks: a lookup that writes through a null pointer.
        volatile uintptr_t nowhere = 0;
        *reinterpret_cast<volatile int*>(nowhere) = group;
#endif
        if (!key) return nullptr;
        try {
            // Copied out under the lock, because KelvaroTestbedSetText or a reset may replace the
            // entry as soon as the lock is released.
            std::optional<std::wstring> text;
            {
                const std::lock_guard guard(the_state().lock);
                const auto found = the_state().texts.find({group, key});
                if (found != the_state().texts.end()) text = found->second;
            }
            if (!text) return nullptr;
            // Owned by the plug-in for its whole life.
            answers_.push_back(std::move(*text));
            return answers_.back().c_str();
        } catch (...) {
            return nullptr;
        }
    }

    ~product_info() = default;

private:
    std::vector<std::wstring> answers_{};
};

constexpr std::wstring_view object_name = L"productinfo";

// The IQzBaseInterface pointers of the plug-ins handed out and not yet taken back.
std::vector<product_info*>& live_plugins()
{
    // Holds plain pointers and owns nothing; callers hold the lock of the_state() while they use
    // it.
    static std::vector<product_info*> live;
    return live;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved)
{
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    log_call("unload");
    note_library_detach(reserved);
    return TRUE;
}

extern "C" uint32_t QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object) noexcept
{
    if (!object) return ERROR_INVALID_PARAMETER;
    *object = nullptr;
    log_call("create " + testbed::utf8(name));
    // Checked before the scripted failure, so another name gets ERROR_NOT_FOUND even while
    // "create" is set to fail.
    if (!name || object_name != name || !iid) return ERROR_NOT_FOUND;
    {
        const std::lock_guard guard(the_state().lock);
        if (the_state().fail_create) return the_state().fail_create;
    }
    auto* const created = new (std::nothrow) product_info();
    if (!created) return ERROR_NOT_ENOUGH_MEMORY;
    // Runs without the lock, which GetInterface takes for iproduct_info. With "interface" scripted
    // it gives null, and the creation ends in ERROR_NOT_FOUND.
    void* const answer = created->GetInterface(iid);
    if (!answer) {
        delete created;
        return ERROR_NOT_FOUND;
    }
    try {
        const std::lock_guard guard(the_state().lock);
        // Listed before the caller receives the pointer, so a plug-in that was handed out can be
        // found by QzDestroyObject.
        live_plugins().push_back(created);
    } catch (const std::bad_alloc&) {
        delete created;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = answer;
    return 0;
}

// Takes back a plug-in given as its IQzBaseInterface pointer; any other
// pointer is refused (kept as "destroy productinfo refused") and nothing is freed.
extern "C" void QzDestroyObject(const wchar_t* name, void* object) noexcept
{
    product_info* found = nullptr;
    if (name && object_name == name) {
        const std::lock_guard guard(the_state().lock);
        std::vector<product_info*>& live = live_plugins();
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (static_cast<void*>((*it)->identity()) == object) {
                found = *it;
                // Taken off the list before it is deleted, so two calls with the same pointer
                // cannot both find it.
                live.erase(it);
                break;
            }
        }
    }
    // Only a "productinfo" call without a match is marked refused; a null or different name gets
    // the plain line.
    log_call("destroy " + testbed::utf8(name) + (found || !name || object_name != name ? "" : " refused"));
    delete found;
}

extern "C" void KelvaroTestbedCalls(kelvaro_testbed_line_visitor visitor, void* context) noexcept
{
    const std::lock_guard guard(the_state().lock);
    // The visitor runs under the lock, so it must copy what it needs and not call back into the
    // library.
    for (const std::string& line : the_state().calls) visitor(line.c_str(), context);
}

extern "C" void KelvaroTestbedReset() noexcept
{
    const std::lock_guard guard(the_state().lock);
    try {
        the_state().reset();
    } catch (...) {
    }
}

extern "C" void KelvaroTestbedSetText(int32_t group, const wchar_t* key, const wchar_t* text) noexcept
{
    if (!key) return;
    const std::lock_guard guard(the_state().lock);
    try {
        // A null text hides a built-in one: after (306, "app", null) get_text answers null until a
        // reset or a new text. An empty text is still an answer, not null.
        the_state().texts[{group, key}] = text ? std::optional<std::wstring>(text) : std::nullopt;
    } catch (...) {
    }
}

extern "C" uint32_t KelvaroTestbedFail(const char* step, uint32_t status) noexcept
{
    if (!step) return ERROR_INVALID_PARAMETER;
    const std::string_view name = step;
    const std::lock_guard guard(the_state().lock);
    state& s = the_state();
    // Status 0 takes a scripted failure back, while "interface" stays in force until a reset.
    if (name == "create") s.fail_create = status;
    else if (name == "init") s.fail_init = status;
    else if (name == "start") s.fail_start = status;
    else if (name == "interface") s.no_interface = true;
    // A misspelt step must not pass for one that fails.
    else return ERROR_INVALID_PARAMETER;
    return 0;
}
