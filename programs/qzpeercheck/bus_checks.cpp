// The bus library (quoril.dll): what the client object and the proxy object
// call on it, in the ways they call it.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "check_support.h"
#include "factory_owners.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qzpeercheck {

namespace {

using qz::framework::proc;
using qz::framework::unique_module;
using testbed::factory_object;
using message_ref = qz::framework::unique_reference<quoril::imessage>;

constexpr const wchar_t* object_name = L"quoril";
// The module's own channel, endpoint and owner, as the client configures them.
constexpr const char* module_application = "explorer";
constexpr const char* module_channel = "cl.qzagent.explorer.actions";
constexpr const char* module_owner = "qzagent";
constexpr const char* module_pipe = "\\\\.\\PIPE\\local\\quoril\\explorer.actions\\qzpeercheck";
// The check's own application, owner of a channel of its own (as the agent owns the module's).
constexpr const char* check_application = "qzpeercheck";
constexpr const char* check_channel = "qzpeercheck.checks";

// A configuration as the module hands it to configure: channels, one owned
// endpoint entry a channel, desktop names. It notes which slots the bus read,
// and any read after configure returned (the module's object is gone by then).
class check_config final : public quoril::ibus_config3 {
public:
    // The channel and owner pointers are kept as given, so the strings behind them must outlive
    // this object; the callers here pass constants. The endpoint is taken by value because
    // owned_channel builds its pipe name at run time.
    check_config(const char* channel, std::string endpoint, const char* owner)
        : channel_(channel), endpoint_(std::move(endpoint)), owner_(owner)
    {
    }
    // The four identifiers are answered with one and the same pointer, cast to ibus_config3 first
    // so that the void pointer holds that interface's address. No reference is counted: the object
    // lives on its creator's stack. A null or unknown identifier gives null.
    void* GetInterface(const qz::interface_id* iid) override
    {
        read("GetInterface");
        if (!iid) return nullptr;
        for (const qz::interface_id* answered : {&qz::IID_IQzBaseInterface, &quoril::IID_ibus_config,
                                                 &quoril::IID_ibus_config2, &quoril::IID_ibus_config3})
            if (qz::same_id(*iid, *answered)) return static_cast<quoril::ibus_config3*>(this);
        return nullptr;
    }
    // read returns true whatever the slot, so one expression both notes the call and answers the
    // switch with true.
    bool get_first_switch() override { return read("get_first_switch"); }
    // The caller keeps the position. With *index at 0 the one channel is handed out and *index
    // becomes 1; the next call sees 1 and returns false, which ends the enumeration. A null name
    // is allowed and still advances the index, while a null index ends it at once.
    bool next_channel(uint64_t* index, const char** name) override
    {
        read("next_channel");
        if (!index || *index > 0) return false;
        if (name) *name = channel_;
        ++*index;
        return true;
    }
    // This enumeration is empty from the first call, so the endpoint can reach the bus through
    // next_owned_endpoint_channel alone. The configuration check relies on that when it requires
    // that slot to have been read.
    bool next_endpoint_channel(uint64_t*, const char**, const char**, int32_t*, quoril::config_value*) override
    {
        read("next_endpoint_channel");
        return false;
    }
    // One entry, stepped by *index as in next_channel, with each out pointer optional. The strings
    // handed out are not copies: the endpoint points into endpoint_ and ends with this object.
    // Channel and target are given the same name.
    bool next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                     quoril::config_value* parameter, const char** target, const char** owner) override
    {
        read("next_owned_endpoint_channel");
        if (!index || *index > 0) return false;
        if (channel) *channel = channel_;
        if (endpoint) *endpoint = endpoint_.c_str();
        if (kind) *kind = 3;
        if (parameter) {
            *parameter = {};
            // The tag says which member of the value union-like field is meant, so it has to be
            // set together with value.integer.
            parameter->tag = quoril::config_value::integer_tag;
            parameter->value.integer = 1;
        }
        if (target) *target = channel_;
        if (owner) *owner = owner_;
        ++*index;
        return true;
    }
    bool next_desktop(uint64_t* index, const wchar_t** name) override
    {
        read("next_desktop");
        if (!index || *index > 0) return false;
        if (name) *name = L"qzpeercheck-desktop";
        ++*index;
        return true;
    }
    bool get_second_switch() override { return read("get_second_switch"); }

    // configure has returned: from now on a read is a fault.
    void expire() noexcept { expired_ = true; }
    int late_reads() const noexcept { return late_reads_; }
    bool was_read(const char* slot) const { return read_.count(slot) > 0; }
    // The names come from a set, so they are sorted and a slot read many times appears once. Reads
    // of next_channel and then get_first_switch give "get_first_switch, next_channel"; no read at
    // all gives "none".
    std::string slots_read() const
    {
        std::string text;
        for (const std::string& slot : read_) text += (text.empty() ? "" : ", ") + slot;
        return text.empty() ? "none" : text;
    }

private:
    // Each slot passes through here before it does anything else, so even a call with null
    // arguments counts as a read. A new slot must call it too, or late reads of it go unnoticed.
    // After expire a read is counted and still answered normally.
    bool read(const char* slot)
    {
        if (expired_) ++late_reads_;
        read_.insert(slot);
        return true;
    }

    std::set<std::string> read_;
    std::atomic<bool> expired_{false};
    std::atomic<int> late_reads_{0};
    const char* channel_;
    const std::string endpoint_;
    const char* owner_;
};

// The bus library's object, made the way the client makes it.
factory_object<quoril::iquoril> make_library(const std::wstring& path, findings& found)
{
    step("QzCreateObject quoril, then GetInterface iquoril");
    // The object is created under the base identifier and then asked for iquoril, which is what
    // the returned owner points to. A failure is recorded in found, but the empty owner is still
    // returned, so callers must test it before use.
    factory_object<quoril::iquoril> library(path.c_str(), object_name, qz::IID_IQzBaseInterface, &quoril::IID_iquoril);
    found.require(static_cast<bool>(library),
                  "no iquoril from QzCreateObject(\"quoril\") (status " + std::to_string(library.status()) + ")");
    return library;
}

// Null passes through, so the result of get_bus can be handed in unchecked. The caller sees a
// single null both for a missing object and for one that does not answer ibus.
quoril::ibus* bus_of(IQzBaseInterface* object)
{
    return object ? static_cast<quoril::ibus*>(object->GetInterface(&quoril::IID_ibus)) : nullptr;
}

// The check's own channel, served in this process, reached through the
// process's bus as the proxy reaches the module's channel. Unconfigured, then
// given back, when it goes.
class owned_channel {
public:
    // Each stage runs only if the one before it succeeded, and a failure leaves channel_ null with
    // the problem recorded. Callers therefore need to test channel() alone. A non-null channel
    // also means that the library, the configuration and the endpoint are there.
    owned_channel(const std::wstring& path, findings& found) : library_(make_library(path, found))
    {
        if (!library_) return;
        // The process id keeps the pipe names of checks running at the same time apart: process
        // 4242 serves \\.\PIPE\local\qzpeercheck\4242.
        const std::string pipe = "\\\\.\\PIPE\\local\\qzpeercheck\\" + std::to_string(::GetCurrentProcessId());
        check_config config(check_channel, pipe, check_application);
        step("configure qzpeercheck");
        // Stored before it is judged, because the destructor unconfigures just what was really
        // configured.
        configured_ = library_->configure(check_application, &config) != 0;
        if (!found.require(configured_, "configure of an application owning its channel returned 0")) return;
        step("get_bus(null), get_endpoint, get_channel");
        quoril::ibus* const bus = bus_of(library_->get_bus(nullptr));
        endpoint_ = bus ? bus->get_endpoint() : nullptr;
        channel_ = endpoint_ ? endpoint_->get_channel(check_channel) : nullptr;
        found.require(channel_ != nullptr, "the process's bus gives no channel just configured");
    }
    ~owned_channel()
    {
        // Unconfiguring has to come while library_ still holds the object; the members are
        // destroyed after this body has run.
        if (configured_) {
            step("unconfigure qzpeercheck");
            library_->unconfigure(check_application);
        }
        // Announced here although nothing follows in the body: library_ gives back the object and
        // the module in its own destructor, right after this line. A crash there is then placed
        // under this step.
        step("QzDestroyObject, FreeLibrary");
    }
    owned_channel(const owned_channel&) = delete;
    owned_channel& operator=(const owned_channel&) = delete;

    quoril::ichannel* channel() const noexcept { return channel_; }
    quoril::ibus_endpoint* endpoint() const noexcept { return endpoint_; }
    // Needs a non-null endpoint_, which callers establish by testing channel() first. The result
    // is empty when create_message gives null, so it must be tested as well. The caller owns the
    // one reference returned.
    message_ref message(const char* method) const
    {
        step("create_message(0)");
        message_ref created(endpoint_->create_message(0));
        if (created) created->set_string("method", method);
        return created;
    }

private:
    // Owns what the two raw pointers below were obtained from. They are borrowed and not released
    // here, so they must not be used once the owned_channel is gone.
    factory_object<quoril::iquoril> library_;
    bool configured_ = false;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
};

// A subscription of the check's channel, ended (get_channel, unsubscribe) as
// the proxy ends its own.
struct subscription_end {
    using handle = quoril::isubscription*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    static void close(handle ending) noexcept
    {
        // The channel is asked of the subscription itself, so a holder needs no channel pointer
        // beside the handle. The channel must still exist at this point, which is why the checks
        // declare their owned_channel before the subscription.
        step("get_channel, unsubscribe");
        if (quoril::ichannel* const channel = ending->get_channel()) channel->unsubscribe(ending);
    }
};
using held_subscription = qz::framework::unique_resource<subscription_end>;

// The context is passed on as a bare pointer and must outlive the subscription. Callers get this
// by declaring the context first, since locals are destroyed in reverse order. When set_handler
// fails the subscription is still returned, so callers test found.failed() and not the handle.
held_subscription subscribe(quoril::ichannel& channel, quoril::message_handler handler, void* context, findings& found)
{
    step("subscribe");
    held_subscription subscription(channel.subscribe());
    if (!found.require(static_cast<bool>(subscription), "subscribe returned null")) return subscription;
    step("set_handler");
    const uint32_t status = subscription->set_handler(handler, context, 0);
    found.require(status == 0, "set_handler returned " + std::to_string(status));
    return subscription;
}

outcome exports(const std::wstring& path)
{
    findings found;
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    for (const char* name : {"QzCreateObject", "QzDestroyObject", "QzGetInterface"})
        found.require(::GetProcAddress(module.get(), name) != nullptr, std::string("no export ") + name);
    // Noted without a condition: result() gives the problems instead of the notes as soon as one
    // export was missing.
    found.note("QzCreateObject, QzDestroyObject and QzGetInterface exported");
    return found.result();
}

// Creates two objects and gives the first one back early, to see that an object's end is not taken
// for the end of the whole library. The lookups with an unknown identifier and an unknown name
// look at the refusals: null from the one, a non-zero status and a cleared pointer from the other.
outcome factory(const std::wstring& path)
{
    findings found;
    factory_object<quoril::iquoril> library = make_library(path, found);
    if (!library) return found.result();
    auto* const object = static_cast<IQzBaseInterface*>(library.object());
    step("GetInterface with an unknown identifier");
    found.require(object->GetInterface(&unknown_id) == nullptr, "the object answers an unknown identifier");
    const auto create = proc<QzCreateObjectFn>(library.module(), "QzCreateObject");
    // Starts as a non-null value that is never dereferenced. Were it null from the start, a peer
    // that leaves the out pointer untouched would look the same as one that clears it.
    void* other = reinterpret_cast<void*>(1);
    step("QzCreateObject with an unknown name");
    const uint32_t status = create(L"qzpeercheck-no-such-object", &qz::IID_IQzBaseInterface, &other);
    found.require(status != 0, "QzCreateObject of an unknown name returned 0");
    found.require(other == nullptr, "QzCreateObject of an unknown name left its out pointer set");
    {
        // Objects are counted one by one: giving one back leaves another working.
        factory_object<quoril::iquoril> second = make_library(path, found);
        step("QzDestroyObject of the first object while a second one lives");
        // Gives back the object alone, ahead of the owner's destructor, so library must not be
        // used as an interface after this line.
        library.give_back_object();
        if (second) {
            step("get_bus(null) through the second object");
            found.require(bus_of(second->get_bus(nullptr)) != nullptr,
                          "a second object stops working when the first is given back");
        }
    }
    found.note("QzCreateObject(\"quoril\") gives an object answering iquoril; an unknown name gives " +
               std::to_string(status) + " and null; a second object outlives the first");
    return found.result();
}

// Takes the other way in: the interface comes from the module directly, with no object created and
// none given back. The pointers are used while the local module owner keeps the library loaded,
// until the function returns.
outcome process_interface(const std::wstring& path)
{
    findings found;
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    const auto get_interface = proc<QzGetInterfaceFn>(module, "QzGetInterface");
    if (!found.require(get_interface != nullptr, "no export QzGetInterface")) return found.result();
    step("QzGetInterface iquoril");
    auto* const library = static_cast<quoril::iquoril*>(get_interface(&quoril::IID_iquoril));
    if (!found.require(library != nullptr, "QzGetInterface(iquoril) returned null")) return found.result();
    step("QzGetInterface with an unknown identifier");
    found.require(get_interface(&unknown_id) == nullptr, "QzGetInterface answers an unknown identifier");
    step("get_bus(null), GetInterface ibus, get_endpoint");
    quoril::ibus* const bus = bus_of(library->get_bus(nullptr));
    if (!found.require(bus != nullptr, "get_bus(null) gives nothing that answers ibus")) return found.result();
    found.require(bus->get_endpoint() != nullptr, "get_endpoint of the process's bus returned null");
    found.note("QzGetInterface(iquoril), then get_bus(null) answering ibus with an endpoint");
    return found.result();
}

outcome configuration(const std::wstring& path)
{
    findings found;
    const factory_object<quoril::iquoril> library = make_library(path, found);
    if (!library) return found.result();
    // Read during the call only: it stays alive to catch a later read.
    check_config config(module_channel, module_pipe, module_owner);
    step("configure explorer");
    const bool configured = library->configure(module_application, &config) != 0;
    // Called before the result is looked at, so the count covers everything from here on: get_bus,
    // the lookups, the message and unconfigure. Moving it further down would let late reads pass
    // as reads during configure.
    config.expire();
    if (!found.require(configured, "configure(\"explorer\") with the module's settings returned 0"))
        return found.result();
    found.require(config.was_read("next_owned_endpoint_channel"),
                  "configure never read the owned endpoint entry (read: " + config.slots_read() + ")");
    step("get_bus(explorer), get_endpoint, get_channel");
    quoril::ibus* const bus = bus_of(library->get_bus(module_application));
    quoril::ibus_endpoint* const endpoint = bus ? bus->get_endpoint() : nullptr;
    found.require(bus != nullptr, "get_bus(\"explorer\") gives nothing that answers ibus");
    // A missing bus is already reported by the line above; the first operand keeps it from being
    // reported a second time as a missing endpoint.
    found.require(!bus || endpoint, "get_endpoint returned null");
    if (endpoint) {
        found.require(endpoint->get_channel(module_channel) != nullptr,
                      "get_channel of the configured channel is null");
        // Lives in this block so that the message is released before its application is
        // unconfigured.
        message_ref message(endpoint->create_message(0));
        found.require(static_cast<bool>(message), "create_message(0) returned null");
    }
    step("unconfigure explorer");
    library->unconfigure(module_application);
    // Asked after unconfigure, so that reads made during that call count too.
    found.require(config.late_reads() == 0,
                  std::to_string(config.late_reads()) + " reads of the configuration after configure returned");
    found.note("configure(\"explorer\") non-zero, reading " + config.slots_read() +
               " during the call only; its bus, endpoint and channel found; unconfigure returned");
    return found.result();
}

outcome messages(const std::wstring& path)
{
    findings found;
    const owned_channel bus(path, found);
    if (!bus.channel()) return found.result();
    message_ref m = bus.message("qzpeercheck");
    if (!found.require(static_cast<bool>(m), "create_message(0) returned null")) return found.result();
    step("set_integer, set_string, set_wstring");
    // The initializers run from left to right, so "replaced" holds an integer before the string is
    // set over it. The number is chosen to need more than 32 bits: cut to 32 it would come back as
    // -705032704 instead of -5000000000. The wide text has a character outside ASCII, which shows
    // a lossy conversion.
    const std::pair<const char*, uint32_t> statuses[] = {
        {"set_integer", m->set_integer("number", -5000000000)},
        {"set_string", m->set_string("text", "peer")},
        {"set_wstring", m->set_wstring("wide", L"E:\\\u00e9")},
        {"set_integer", m->set_integer("replaced", 1)},
        {"set_string over an integer", m->set_string("replaced", "now text")}};
    for (const auto& [setter, status] : statuses)
        found.require(status == 0, std::string(setter) + " returned " + std::to_string(status));
    step("has_key and the getters");
    using quoril::value_type;
    // In each of these reads has_key is asked first and the getter runs only if the key is there
    // with that type. A missing key thus becomes a recorded problem without the getter being
    // called for it.
    found.require(m->has_key("number", value_type::integer) && m->get_integer("number") == -5000000000,
                  "the integer does not come back");
    const char* text = m->has_key("text", value_type::string) ? m->get_string("text") : nullptr;
    found.require(text && std::strcmp(text, "peer") == 0, "the string does not come back");
    const wchar_t* wide = m->has_key("wide", value_type::wstring) ? m->get_wstring("wide") : nullptr;
    found.require(wide && std::wcscmp(wide, L"E:\\\u00e9") == 0, "the wide string does not come back");
    found.require(!m->has_key("number", value_type::string) && !m->has_key("text", value_type::wstring) &&
                      !m->has_key("wide", value_type::integer),
                  "has_key says yes for a key of another type");
    found.require(!m->has_key("missing", value_type::string), "has_key says yes for a missing key");
    found.require(m->has_key("replaced", value_type::string) && !m->has_key("replaced", value_type::integer),
                  "a setter does not replace a value of another type");
    step("commit");
    m->commit();
    found.note("each type stored and read back; has_key tells the types apart");
    return found.result();
}

outcome message_references(const std::wstring& path)
{
    findings found;
    const owned_channel bus(path, found);
    if (!bus.channel()) return found.result();
    // Enough rounds for a leak to stand out from other heap activity. One lost block a message
    // would add 2000, twice the limit of 1000 used below.
    constexpr int64_t rounds = 2000;
    // Warmed up first: the bus may keep pools of its own.
    const auto cycle = [&](int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            message_ref m = bus.message("qzpeercheck");
            if (!m) return false;
            m->set_wstring("path", L"E:\\");
            // The count goes from 1 at creation to 2, back to 1 with release, and to 0 when m ends
            // with the round. The pair checks that add_ref and release balance: a release that
            // does nothing would leave each message alive.
            m->add_ref();
            m->release();
        }
        return true;
    };
    // A hundred rounds before the first count let one-time allocations happen, so that they are
    // not taken for growth.
    if (!found.require(cycle(100), "create_message(0) returned null")) return found.result();
    const int64_t before = busy_heap_blocks();
    step("create, add_ref, release twice, " + std::to_string(rounds) + " times");
    cycle(rounds);
    const int64_t grown = busy_heap_blocks() - before;
    // Compares the growth with half the rounds and not with zero, since other threads and the heap
    // itself may add blocks meanwhile. Growth of 999 still passes and 1000 fails; a negative
    // figure, from blocks freed meanwhile, passes too.
    found.require(grown < rounds / 2, std::to_string(grown) + " heap blocks more after " + std::to_string(rounds) +
                                          " messages released: they are not freed");
    found.note("the last release frees a message (heap blocks " + std::to_string(grown) + " after " +
               std::to_string(rounds) + " messages)");
    return found.result();
}

// Shared between the thread that delivers and the thread that waits, hence the atomics. It must
// outlive the subscription whose context it is.
struct delivery_watch {
    signal delivered;
    std::atomic<DWORD> thread{0};
    std::atomic<bool> saw_key{false};
};

void watch_delivery(quoril::imessage* message, void* context)
{
    auto& watch = *static_cast<delivery_watch*>(context);
    watch.saw_key = message && message->has_key("method", quoril::value_type::string);
    watch.thread = ::GetCurrentThreadId();
    // Raised last: once wait returns true, saw_key and thread already hold this delivery's values.
    watch.delivered.raise();
}

outcome delivery_thread(const std::wstring& path)
{
    findings found;
    const owned_channel bus(path, found);
    if (!bus.channel()) return found.result();
    delivery_watch watch;
    const held_subscription subscription = subscribe(*bus.channel(), &watch_delivery, &watch, found);
    if (found.failed()) return found.result();
    message_ref post = bus.message("qzpeercheck_post");
    if (!found.require(static_cast<bool>(post), "create_message(0) returned null")) return found.result();
    // The call is made with a reference of its own, given back right after post returns. post
    // itself still holds the first one until the function ends, so the message stays alive on this
    // side whatever the bus releases of its own.
    post->add_ref();
    step("post");
    const uint32_t status = bus.channel()->post(post.get());
    post->release();
    if (!found.require(status == 0, "post returned " + std::to_string(status))) return found.result();
    step("waiting for the delivery");
    if (!found.require(watch.delivered.wait(),
                       "the post was not delivered within " + std::to_string(wait_bound_ms / 1000) + " s"))
        return found.result();
    // Compares the id noted by the handler with this thread's, which is both subscriber and
    // poster. Equal ids mean that the handler ran within the post call.
    found.require(watch.thread != ::GetCurrentThreadId(), "delivered on the subscriber's own thread, inside post");
    found.require(watch.saw_key, "the delivered message lacks the posted key");
    found.note("delivered on thread " + std::to_string(watch.thread) + ", the subscriber's is " +
               std::to_string(::GetCurrentThreadId()));
    return found.result();
}

// Answers the check's requests the way the proxy does: create, set, commit,
// reply, release. Any other message is left unanswered.
struct replier {
    quoril::ibus_endpoint* endpoint = nullptr;
    // Starts as a value other than 0, the status of success, so a handler that never got as far as
    // reply cannot be mistaken for one that replied.
    std::atomic<uint32_t> reply_status{0xFFFFFFFF};
    signal replied;  // reply has returned: send may return before it does
};

void reply_to(quoril::imessage* request, void* context)
{
    auto& answering = *static_cast<replier*>(context);
    // The type is checked before get_string is called, so the comparison below gets a string that
    // was stored as one. A request named "qzpeercheck_unanswered" leaves at that comparison, which
    // is how reply_in_time gets its request without an answer.
    if (!request || !request->has_key("method", quoril::value_type::string)) return;
    if (std::strcmp(request->get_string("method"), "qzpeercheck_request") != 0) return;
    message_ref answer(answering.endpoint->create_message(0));
    if (!answer) return;
    answer->set_integer("error", 0);
    answer->commit();
    answering.reply_status = request->reply(answer.get());
    // Follows the store of reply_status, which the waiting check reads next. The early returns
    // above do not raise it, so a failed create_message shows up as an expired wait.
    answering.replied.raise();
}

// A request sent as the client sends one: commit, add_ref, send, release; the
// reply is the caller's.
uint32_t send_request(const owned_channel& bus, const char* method, uint32_t timeout_ms, message_ref& reply)
{
    message_ref request = bus.message(method);
    // Any non-zero value tells the caller of a failure; reply is left as it was.
    if (!request) return ERROR_OUTOFMEMORY;
    request->set_wstring("path", L"E:\\");
    request->commit();
    request->add_ref();
    quoril::imessage* answered = nullptr;
    step(std::string("send ") + method);
    const uint32_t status = bus.channel()->send(request.get(), &answered, timeout_ms);
    request->release();
    // Takes over the reference that send handed out, whatever the status says, so a reply given
    // along with an error is released as well. If send left the pointer null, reply becomes empty.
    reply = message_ref(answered);
    return status;
}

outcome reply_in_time(const std::wstring& path)
{
    findings found;
    const owned_channel bus(path, found);
    if (!bus.channel()) return found.result();
    replier answering;
    // Set before subscribing, because the handler may run on another thread as soon as it is
    // installed and uses the endpoint without a check.
    answering.endpoint = bus.endpoint();
    const held_subscription subscription = subscribe(*bus.channel(), &reply_to, &answering, found);
    if (found.failed()) return found.result();

    message_ref reply;
    constexpr uint32_t module_timeout_ms = 5000;
    const uint32_t answered = send_request(bus, "qzpeercheck_request", module_timeout_ms, reply);
    step("waiting for reply to return in the handler");
    // Send can return while the handler is still inside reply. Without this wait reply_status
    // could still hold its starting value and fail a bus that works.
    found.require(answering.replied.wait(), "reply did not return in the handler");
    found.require(answering.reply_status == 0, "reply returned " + std::to_string(answering.reply_status));
    found.require(answered == 0, "send of an answered request returned " + std::to_string(answered));
    found.require(reply && reply->has_key("error", quoril::value_type::integer) && reply->get_integer("error") == 0,
                  "send gives no reply carrying the replier's key");
    // Releases the first reply before the variable is used again for the second request.
    reply.reset();

    // Kept short because this request is expected to run out its whole timeout. The handler is
    // still subscribed and ignores the method name.
    constexpr uint32_t short_timeout_ms = 500;
    const uint32_t unanswered = send_request(bus, "qzpeercheck_unanswered", short_timeout_ms, reply);
    found.require(unanswered != 0, "send of a request nobody answers returned 0");
    found.note("answered within 5000 ms with status 0; an unanswered request returns " + std::to_string(unanswered) +
               " after its timeout");
    return found.result();
}

struct held_delivery {
    // Filled in by the thread that creates the object. That must be the thread that calls post, or
    // hold_delivery could not tell a delivery inside post from one on another thread.
    DWORD poster = ::GetCurrentThreadId();
    std::atomic<bool> inside_post{false};
    signal entered;
    signal go_on;
};

void hold_delivery(quoril::imessage*, void* context)
{
    auto& held = *static_cast<held_delivery*>(context);
    // Delivered inside post: holding it would hold the poster (the delivery rule fails that bus).
    held.inside_post = ::GetCurrentThreadId() == held.poster;
    // Comes after inside_post is stored, since the check reads that flag as soon as this wait
    // ends. The handler's own wait is bounded by wait_bound_ms, so it ends after 15000 ms even if
    // go_on is never raised.
    held.entered.raise();
    if (!held.inside_post) held.go_on.wait();
}

// Holds a delivery inside its handler, ends the subscription from a second thread, and watches
// whether that returns before the handler is let go. Either outcome is reported, not failed; only
// a post that is not delivered makes the rule fail.
outcome unsubscribe_waits(const std::wstring& path)
{
    findings found;
    const owned_channel bus(path, found);
    if (!bus.channel()) return found.result();
    held_delivery held;
    held_subscription subscription = subscribe(*bus.channel(), &hold_delivery, &held, found);
    if (found.failed()) return found.result();
    message_ref post = bus.message("qzpeercheck_post");
    step("post");
    if (!post || bus.channel()->post(post.get()) != 0 || !held.entered.wait()) {
        found.require(false, "the post that would be held in its handler was not delivered");
        return found.result();
    }
    if (held.inside_post) {
        found.note("the post was delivered inside post: no delivery runs while unsubscribe does");
        return found.result(verdict::reported);
    }
    signal ended;
    // Unsubscribing needs a thread of its own: it may block until the handler returns, and the
    // handler waits for go_on, which this thread raises. Done here, the two would wait for each
    // other until the handler's wait ran out.
    std::thread ending([&] {
        subscription.reset();
        ended.raise();
    });
    // Only what is reported depends on this wait; a bus that never returns fails by the check's deadline.
    constexpr DWORD grace_ms = 2000;
    const bool returned_while_running = ended.wait(grace_ms);
    // Has to come before join. A bus that waits for the running delivery would otherwise keep the
    // thread, and so the join, until the handler's 15000 ms are over.
    held.go_on.raise();
    ending.join();
    found.note(returned_while_running ? "unsubscribe returned while a delivery was still running"
                                      : "unsubscribe waited for the running delivery to end");
    return found.result(verdict::reported);
}

outcome teardown(const std::wstring& path)
{
    findings found;
    // The client's Init and UnInit twice: a second load after a full tear-down.
    for (int cycle = 1; cycle <= 2 && !found.failed(); ++cycle) {
        factory_object<quoril::iquoril> library = make_library(path, found);
        if (!library) break;
        {
            // The inner block destroys the settings before unconfigure is called. Here nothing
            // counts late reads; the configuration check keeps its object alive for that.
            check_config config(module_channel, module_pipe, module_owner);
            step("configure explorer");
            found.require(library->configure(module_application, &config) != 0, "configure returned 0");
        }
        step("unconfigure explorer");
        library->unconfigure(module_application);
        step("QzDestroyObject, then FreeLibrary (cycle " + std::to_string(cycle) + ")");
        // Done by hand so that the object and the module are given back within this step, under
        // the cycle's number, before the next cycle loads the library again.
        library.reset();
    }
    step("after the tear-down");
    // GetModuleHandleW looks the module up without adding a reference, so asking does not keep it
    // loaded. The answer goes into the note and has no effect on the verdict.
    found.note(std::string("unconfigure, QzDestroyObject, FreeLibrary, twice; the library is ") +
               (::GetModuleHandleW(path.c_str()) ? "still loaded" : "unloaded"));
    return found.result();
}

}  // namespace

// The one way to reach these checks from other files, as the functions have internal linkage. The
// third field is false for bus.unsubscribe_waits alone, whose result is reported. The identifiers
// follow the function names except for bus.configure, which runs configuration.
std::vector<rule> bus_rules()
{
    return {
        {"bus.exports", peer_kind::bus, true, &exports},
        {"bus.factory", peer_kind::bus, true, &factory},
        {"bus.process_interface", peer_kind::bus, true, &process_interface},
        {"bus.configure", peer_kind::bus, true, &configuration},
        {"bus.messages", peer_kind::bus, true, &messages},
        {"bus.message_references", peer_kind::bus, true, &message_references},
        {"bus.delivery_thread", peer_kind::bus, true, &delivery_thread},
        {"bus.reply_in_time", peer_kind::bus, true, &reply_in_time},
        {"bus.unsubscribe_waits", peer_kind::bus, false, &unsubscribe_waits},
        {"bus.teardown", peer_kind::bus, true, &teardown},
    };
}

}  // namespace qzpeercheck
