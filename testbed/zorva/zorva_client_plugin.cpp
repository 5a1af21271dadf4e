// ZorvaClientPlugin.dll: the host's module-service client plug-in, serving the
// "usb_immunizer" module in-process (see zorva_testbed.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/win32.h"
#include "qzusbizcomm/drive_action_channel.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"
#include "qzusbizcomm/zorva_plugin_contract.h"
#include "slim_sync.h"
#include "usb_immunizer_service.h"
#include "zorva_testbed.h"

using zorva::client::imported_functions;
using zorva::client::instance;
using zorva::client::listener_registration;
using zorva::client::zorva_error_code;

namespace {

// The module service answers with Windows error numbers.
constexpr auto status_out_of_memory = static_cast<zorva_error_code>(qz::result::out_of_memory);
constexpr auto status_bad_argument = static_cast<zorva_error_code>(qz::result::bad_argument);
constexpr auto status_not_found = static_cast<zorva_error_code>(qz::result::not_found);
constexpr zorva_error_code status_timeout = ERROR_TIMEOUT;  // a held call that nobody released in time
constexpr const char* module_prefix = "usb_immunizer.";

// Owns both strings: raise returns before the callback thread has read them.
struct event {
    std::string name;
    std::string data;
};

// One prepared answer, spent by one execute_sync. has_text keeps a missing response apart from an
// empty one: with status 0 the first leaves the caller's pointer null, the second hands out "".
struct scripted_answer {
    zorva_error_code status;
    bool has_text;
    std::string text;
    bool hold;
};

}  // namespace

// One client of the service with its own callback thread.
struct zorva::client::instance {
    explicit instance(const listener_registration& given) : registration(given) {}

    // The callback thread.
    void run();

    void post(event item)
    {
        // Called with the service's lock held by raise and connect, so this lock comes second, as
        // the lock order asks.
        const std::lock_guard<testbed::slim_lock> lock(mutex);
        queue.push_back(std::move(item));
        changed.notify_all();
    }

    // An empty queue is not enough: run takes an event off before its callback starts, and
    // delivering covers that span.
    bool idle()
    {
        const std::lock_guard<testbed::slim_lock> lock(mutex);
        return queue.empty() && !delivering;
    }

    listener_registration registration;
    testbed::slim_lock mutex;
    testbed::slim_condition changed;
    std::deque<event> queue;
    // Ends run at its next look, even with events still queued; those are dropped.
    bool stopping = false;
    bool delivering = false;
    bool orphaned = false;  // destroyed from its own callback: the thread deletes it
    std::thread thread;
    // Guarded by the service's mutex: execute_sync calls still running on it,
    // and a destruction that came while one did (the last call deletes it).
    int32_t running = 0;
    bool deletion_pending = false;
};

namespace {

// What the scripting functions and the table share. Lock order: this, then an instance.
struct service_state {
    testbed::slim_lock mutex;
    // Shared by held calls, zorva_testbed_wait_held and zorva_testbed_wait_idle, so it is
    // signalled with notify_all and each waiter checks its own condition again.
    testbed::slim_condition changed;
    std::vector<instance*> live;
    // Keyed by the method without its module prefix. std::less<> lets execute_sync look up a
    // string_view without building a string.
    std::map<std::string, std::deque<scripted_answer>, std::less<>> scripts;
    bool offer_connection = true;
    zorva_error_code create_status = 0;
    bool offer_table = true;
    // A counter and not a flag, so that one release frees the calls held at that moment and no
    // later ones: calls held at 4 leave when it becomes 5, while a call held after that remembers
    // 5 and waits for the next change.
    uint64_t release_generation = 0;
    int32_t held = 0;
    std::atomic<int32_t> responses{0};  // alone: handing out and freeing need no lock
    int32_t calls = 0;
    int32_t connects = 0;
    int32_t destroyed_busy = 0;  // instances destroyed while a call of theirs ran
    bool has_last_call = false;
    std::string last_method;
    std::string last_request;

    void raise(const std::string& name, const std::string& data)
    {
        // Kept over the whole loop: destroy_instance needs the same lock to take an instance out
        // of live, so no target can be deleted between being found and being posted to.
        const std::lock_guard<testbed::slim_lock> lock(mutex);
        for (instance* target : live) target->post({name, data});
    }
};

service_state& state()
{
    static service_state shared;
    return shared;
}

// Hands a wait of zorva_testbed_wait_idle the news, without the instance's lock.
void notify_service();

// Deletes a destroyed instance unless a call still runs on it (then that call does).
void delete_when_unused(instance* target)
{
    {
        // The count is read and the flag set under one lock. The last call's destructor does its
        // half under the same lock, so exactly one side deletes the instance.
        const std::lock_guard<testbed::slim_lock> lock(state().mutex);
        if (target->running > 0) {
            target->deletion_pending = true;
            return;
        }
    }
    delete target;
}

// One execute_sync running on an instance, counted under the service's lock:
// the call's own, held when it starts and taken again at its end if let go.
class call_in_flight {
public:
    // The lock must be held on entry, as running is guarded by it.
    call_in_flight(instance* target, std::unique_lock<testbed::slim_lock>& lock) : target_(target), lock_(lock)
    {
        ++target_->running;
    }
    ~call_in_flight()
    {
        // execute_sync lets the lock go on some paths and keeps it on others; the count needs it
        // on all of them.
        if (!lock_.owns_lock()) lock_.lock();
        const bool last = --target_->running == 0 && target_->deletion_pending;
        // Let go before the deletion. The unique_lock then owns nothing, so its own destructor has
        // nothing left to do.
        lock_.unlock();
        if (last) delete target_;
    }
    call_in_flight(const call_in_flight&) = delete;
    call_in_flight& operator=(const call_in_flight&) = delete;

private:
    instance* const target_;
    std::unique_lock<testbed::slim_lock>& lock_;
};

}  // namespace

// Delivers the events one at a time in the order posted, until destroy_instance sets stopping. The
// instance's lock is held between callbacks but not during one.
void instance::run()
{
    std::unique_lock<testbed::slim_lock> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) break;
        const event next = std::move(queue.front());
        queue.pop_front();
        // Set before the lock is let go, so idle never sees an empty queue while this event is
        // still to be delivered.
        delivering = true;
        // The callback may call back into the table: connect and destroy_instance both take this
        // lock.
        lock.unlock();
        registration.event_callback(next.name.c_str(), next.data.c_str(), registration.context);
        lock.lock();
        delivering = false;
        // notify_service takes the service's lock, which must come before an instance's, so this
        // one is let go first and taken again for the next wait.
        lock.unlock();
        notify_service();
        lock.lock();
    }
    // Set only when the callback destroyed its own instance. Otherwise destroy_instance is waiting
    // in join and does the deletion.
    if (orphaned) {
        // The mutex is a member of the instance about to be deleted, so it must not be held by
        // then.
        lock.unlock();
        delete_when_unused(this);
    }
}

namespace {

void notify_service()
{
    service_state& service = state();
    // zorva_testbed_wait_idle checks its condition under this lock; taking it here keeps the news
    // from falling between that check and the start of the wait.
    const std::lock_guard<testbed::slim_lock> lock(service.mutex);
    service.changed.notify_all();
}

zorva_error_code create_instance(const listener_registration* registration, instance** out, uint32_t)
{
    if (!registration || !out || !registration->event_callback) return status_bad_argument;
    service_state& service = state();
    try {
        // Held until the instance is in live. A callback that destroys its instance at once has to
        // wait for this lock in destroy_instance, and so finds the thread member assigned and the
        // live entry in place.
        std::unique_lock<testbed::slim_lock> lock(service.mutex);
        if (service.create_status != 0) return service.create_status;
        auto created = std::make_unique<instance>(*registration);
        created->registration.options = nullptr;  // valid for the call only
        // Queued before the thread exists, so it is the first event delivered, and the queue needs
        // no lock yet.
        if (service.offer_connection) created->queue.push_back({"zorva.connection_available", "{\"data\":{}}"});
        instance* const raw = created.get();
        // The caller sees its instance before any callback can run.
        *out = raw;
        // If the thread cannot start, the exception frees the instance through created, and the
        // handler below clears the caller's pointer.
        raw->thread = std::thread([raw] { raw->run(); });
        service.live.push_back(created.release());
        return 0;
    } catch (...) {
        *out = nullptr;
        return status_out_of_memory;
    }
}

// Takes the instance out of live, stops its callback thread, then deletes it or leaves that to
// whoever still uses it. Running execute_sync calls are not waited for; the last of them deletes
// the instance.
void destroy_instance(instance* target)
{
    if (!target) return;
    service_state& service = state();
    {
        // No event is queued on it from here on.
        const std::lock_guard<testbed::slim_lock> lock(service.mutex);
        service.live.erase(std::remove(service.live.begin(), service.live.end(), target), service.live.end());
        if (target->running > 0) ++service.destroyed_busy;
        // A wait for idleness looks only at live instances, so removing a busy one may end it.
        service.changed.notify_all();
    }
    const bool own_thread = target->thread.get_id() == std::this_thread::get_id();
    // A std::thread still joinable when destroyed ends the process, and this thread will delete
    // the object that holds it.
    if (own_thread) target->thread.detach();
    {
        const std::lock_guard<testbed::slim_lock> lock(target->mutex);
        target->stopping = true;
        // Destroyed from its own callback: nothing more is delivered, but the
        // thread cannot wait for itself.
        target->orphaned = own_thread;
        target->changed.notify_all();
    }
    // The callback is still on the stack above run, which deletes the instance after it returns.
    if (own_thread) return;
    // Returns only when no callback runs and none will start.
    target->thread.join();
    delete_when_unused(target);
}

zorva_error_code connect(instance* target, uint32_t)
{
    if (!target) return status_bad_argument;
    service_state& service = state();
    const std::lock_guard<testbed::slim_lock> lock(service.mutex);
    ++service.connects;
    // The outcome reaches the client as an event on its callback thread; the return value only
    // says that it was queued.
    target->post({"zorva.modules_connection_established", "{\"data\":{\"modules\":[\"usb_immunizer\"]}}"});
    return 0;
}

// Passes ownership to the caller as a bare pointer and counts it until free_response takes it
// back.
const char* hand_out(zorva_testbed::response_text text)
{
    ++state().responses;
    return text.release();
}

// A plain function, as raise_event_fn is a function pointer. It takes the service's lock, so the
// module must be called without it.
void raise_module_event(const std::string& name, const std::string& data) { state().raise(name, data); }

// Answers from the method's next script if there is one, otherwise from the real module. Failures
// of the module are told in the response text, with status 0.
zorva_error_code execute_sync(instance* target, const char* method, const char* request, uint32_t timeout_ms,
                              const char** response)
{
    if (!target || !method || !request || !response) return status_bad_argument;
    *response = nullptr;
#ifdef QZ_PEER_FAULT_HANG
    // A faulty build for the peer checks: a call that never returns.
    ::Sleep(INFINITE);
#endif
    service_state& service = state();
    std::unique_lock<testbed::slim_lock> lock(service.mutex);
    // Declared after lock, so it is destroyed first, while the lock it refers to still exists.
    const call_in_flight running(target, lock);
    try {
        const std::string_view full_method = method;
        // Checked before the counting, so a method of another module shows neither in calls nor in
        // the last call.
        if (!full_method.starts_with(module_prefix)) return status_not_found;
        const std::string_view name = full_method.substr(std::strlen(module_prefix));

        ++service.calls;
        service.has_last_call = true;
        // Into the kept strings: their capacity serves the next call.
        service.last_method.assign(full_method);
        service.last_request.assign(request);
        const auto script = service.scripts.find(name);
        if (script == service.scripts.end() || script->second.empty()) {
            // The module's queries may take long, and a successful immunize_drive raises an event,
            // which takes this same lock.
            lock.unlock();
            *response = hand_out(zorva_testbed::usb_immunizer_answer(name, request, &raise_module_event));
            return 0;
        }
        // Taken out before any wait: the wait below lets the lock go, and a reset may then clear
        // the map that script points into.
        const scripted_answer answer = std::move(script->second.front());
        script->second.pop_front();
        if (answer.hold) {
            const uint64_t generation = service.release_generation;
            ++service.held;
            service.changed.notify_all();
            // timeout_ms counts for held calls only. On a timeout the script is spent all the
            // same.
            const bool released = service.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                           [&] { return service.release_generation != generation; });
            --service.held;
            if (!released) return status_timeout;
        }
        lock.unlock();
        if (answer.status != 0) return answer.status;
        if (answer.has_text) *response = hand_out(zorva_testbed::joined({answer.text}));
        return 0;
    } catch (...) {
        return status_out_of_memory;
    }
}

// Counterpart of hand_out: delete[] matches the new char[] in joined.
void free_response(const char* text)
{
    if (!text) return;
    delete[] text;
    --state().responses;
}

const imported_functions table{&create_instance, &destroy_instance, &connect, &execute_sync, nullptr, &free_response};

// The plug-in's IQzBaseInterface as a base of its own, at another address than
// its IZorvaClientPlugin: a holder of one must ask GetInterface for the other.
class object_identity : public IQzBaseInterface {
protected:
    ~object_identity() = default;
};

class zorva_client_plugin final : public IZorvaClientPlugin, public object_identity {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        if (!iid) return nullptr;
        // The cast comes before the conversion to void*, since the caller reads the pointer as the
        // type it asked for and the two bases lie at different addresses.
        if (qz::same_id(*iid, zorva::IID_ZorvaClientPlugin)) return static_cast<IZorvaClientPlugin*>(this);
        if (qz::same_id(*iid, qz::IID_IQzBaseInterface)) return static_cast<object_identity*>(this);
        return nullptr;
    }

    const imported_functions* get_imported_functions(uint32_t version) override
    {
        service_state& service = state();
        const std::lock_guard<testbed::slim_lock> lock(service.mutex);
        // Null for any other version, or while the table is withheld.
        return version == zorva::imported_functions_version && service.offer_table ? &table : nullptr;
    }
};

// One static object serves every QzCreateObject, so QzDestroyObject has nothing to free.
zorva_client_plugin the_plugin;

// Cuts what does not fit and always ends with NUL: "get_drive_info" into 5 bytes gives "get_". A
// null buffer or size 0 writes nothing.
void copy_text(const std::string& text, char* buffer, uint32_t size)
{
    if (!buffer || size == 0) return;
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

extern "C" {

uint32_t QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object)
{
    if (!name || !iid || !object || std::wcscmp(name, zorva::zorva_client_plugin_name) != 0) return status_not_found;
    *object = the_plugin.GetInterface(iid);
    return *object ? 0 : status_not_found;
}

void QzDestroyObject(const wchar_t*, void*) {}

void zorva_testbed_reset()
{
    service_state& service = state();
    const std::lock_guard<testbed::slim_lock> lock(service.mutex);
    service.scripts.clear();
    service.offer_connection = true;
    service.create_status = 0;
    service.offer_table = true;
    // Calls held by a script from before the reset are let go. The responses, held and live
    // members stay, as they describe things that still exist.
    ++service.release_generation;
    service.calls = 0;
    service.connects = 0;
    service.destroyed_busy = 0;
    service.has_last_call = false;
    service.last_method.clear();
    service.last_request.clear();
    service.changed.notify_all();
}

// Counts for instances created from now on; those already there keep their queue.
void zorva_testbed_offer_connection(int32_t offer)
{
    const std::lock_guard<testbed::slim_lock> lock(state().mutex);
    state().offer_connection = offer != 0;
}

void zorva_testbed_fail_create(int32_t status)
{
    const std::lock_guard<testbed::slim_lock> lock(state().mutex);
    state().create_status = status;
}

void zorva_testbed_offer_table(int32_t offer)
{
    const std::lock_guard<testbed::slim_lock> lock(state().mutex);
    state().offer_table = offer != 0;
}

int32_t zorva_testbed_script(const char* method, int32_t status, const char* response, int32_t hold)
{
    // A misspelt method must not pass for a script that is never used.
    if (!method ||
        std::none_of(std::begin(qz::drive_action_channel::requests), std::end(qz::drive_action_channel::requests),
                     [&](const char* known) { return std::strcmp(known, method) == 0; }))
        return 0;
    const std::lock_guard<testbed::slim_lock> lock(state().mutex);
    // Scripts for one method queue up and are used in the order given, one a call.
    state().scripts[method].push_back({status, response != nullptr, response ? response : "", hold != 0});
    return 1;
}

void zorva_testbed_release_held()
{
    const std::lock_guard<testbed::slim_lock> lock(state().mutex);
    ++state().release_generation;
    state().changed.notify_all();
}

// Once this returns 1, the counted calls have noted their generation, so a release that follows
// reaches them.
int32_t zorva_testbed_wait_held(int32_t count, uint32_t timeout_ms)
{
    service_state& service = state();
    std::unique_lock<testbed::slim_lock> lock(service.mutex);
    return service.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return service.held >= count; })
               ? 1
               : 0;
}

void zorva_testbed_raise_event(const char* name, const char* data)
{
    if (!name || !data) return;
    state().raise(name, data);
}

// Each idle call takes an instance's lock under the service's, in the set order. With no live
// instance the answer is 1 at once.
int32_t zorva_testbed_wait_idle(uint32_t timeout_ms)
{
    service_state& service = state();
    std::unique_lock<testbed::slim_lock> lock(service.mutex);
    return service.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] {
                                        return std::all_of(service.live.begin(), service.live.end(),
                                                           [](instance* target) { return target->idle(); });
                                    })
               ? 1
               : 0;
}

int32_t zorva_testbed_counter(const char* name)
{
    if (!name) return -1;
    service_state& service = state();
    const std::lock_guard<testbed::slim_lock> lock(service.mutex);
    const std::string which = name;
    // A destroyed instance is no longer counted, even while a running call delays its deletion.
    if (which == "instances") return static_cast<int32_t>(service.live.size());
    if (which == "responses") return service.responses.load();
    if (which == "calls") return service.calls;
    if (which == "connects") return service.connects;
    if (which == "destroyed_busy") return service.destroyed_busy;
    return -1;
}

int32_t zorva_testbed_last_call(char* method, uint32_t method_size, char* request, uint32_t request_size)
{
    service_state& service = state();
    const std::lock_guard<testbed::slim_lock> lock(service.mutex);
    if (!service.has_last_call) return 0;
    copy_text(service.last_method, method, method_size);
    copy_text(service.last_request, request, request_size);
    return 1;
}
}
