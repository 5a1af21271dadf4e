// The bus library, quoril.dll, as the platform's own compiler builds it (MSVC
// ABI): one channel looped back in the calling thread. A send reaches the
// subscribed handler before it returns and comes back with the handler's
// reply; a post is kept for the host to read. Everything the module hands in
// is checked here, and every slot call is counted.
#include "freestanding_runtime.h"
#include "qzusbizcomm/bus_interfaces.h"

using freestanding::check;
using freestanding::same_text;

namespace {

constexpr char channel_name[] = "cl.qzagent.explorer.actions";
constexpr char application[] = "explorer";
constexpr char pipe_prefix[] = "\\\\.\\PIPE\\local\\quoril\\explorer.actions\\";
constexpr uint32_t timeout_expected = 5000;
// The channel returns this when nobody is subscribed, when no handler is set, or when the handler
// leaves no reply. There is no real waiting: the answer is known as soon as the handler returns.
constexpr uint32_t no_reply = 1460;  // ERROR_TIMEOUT
constexpr uint32_t refused = 87;

// The enumerators index slot_names and slot_calls, so the names below must keep this order, and
// slot_count must stay last to size both arrays.
enum slot : int {
    get_integer_slot,
    set_integer_slot,
    get_string_slot,
    set_string_slot,
    get_wstring_slot,
    set_wstring_slot,
    has_key_slot,
    reply_slot,
    commit_slot,
    add_ref_slot,
    release_slot,
    subscription_get_channel_slot,
    set_handler_slot,
    post_slot,
    send_slot,
    subscribe_slot,
    unsubscribe_slot,
    create_message_slot,
    get_channel_slot,
    bus_get_interface_slot,
    get_endpoint_slot,
    quoril_get_interface_slot,
    configure_slot,
    unconfigure_slot,
    get_bus_slot,
    slot_count
};
const char* const slot_names[slot_count] = {
    "imessage::get_integer",      "imessage::set_integer", "imessage::get_string",
    "imessage::set_string",       "imessage::get_wstring", "imessage::set_wstring",
    "imessage::has_key",          "imessage::reply",       "imessage::commit",
    "imessage::add_ref",          "imessage::release",     "isubscription::get_channel",
    "isubscription::set_handler", "ichannel::post",        "ichannel::send",
    "ichannel::subscribe",        "ichannel::unsubscribe", "ibus_endpoint::create_message",
    "ibus_endpoint::get_channel", "ibus::GetInterface",    "ibus::get_endpoint",
    "iquoril::GetInterface",      "iquoril::configure",    "iquoril::unconfigure",
    "iquoril::get_bus",
};
unsigned slot_calls[slot_count];

void called(slot s) { ++slot_calls[s]; }

// One entry of a fixed pool, not a heap object. create_message opens it with one reference,
// setters fill it, commit marks it finished, and the last release makes the entry free for reuse.
// A pointer kept after that may refer to a different message.
class message final : public quoril::imessage {
public:
    int64_t get_integer(const char* key) override
    {
        called(get_integer_slot);
        // The lookup matches key and type together, so a key stored as a string is absent here.
        // Reading a missing value gives 0 and a failed check.
        const entry* const found = find(key, quoril::value_type::integer);
        check(found != nullptr, "get_integer only after has_key said yes:", key);
        return found ? found->integer : 0;
    }
    uint32_t set_integer(const char* key, int64_t value) override
    {
        called(set_integer_slot);
        // store finds or creates the entry and sets its type; the value is filled in by the
        // caller. Null means that the message is no longer referenced, or that the key is too long
        // or finds no room.
        entry* const stored = store(key, quoril::value_type::integer);
        if (!stored) return refused;
        stored->integer = value;
        return 0;
    }
    const char* get_string(const char* key) override
    {
        called(get_string_slot);
        const entry* const found = find(key, quoril::value_type::string);
        check(found != nullptr, "get_string only after has_key said yes:", key);
        // The result points into the message's own buffer. It is good until the key is set again
        // or the message is released and reused.
        return found ? found->text : nullptr;
    }
    uint32_t set_string(const char* key, const char* value) override
    {
        called(set_string_slot);
        entry* const stored = store(key, quoril::value_type::string);
        if (!stored) return refused;
        return check(freestanding::copy_text(stored->text, text_size, value), "set_string value fits:", key) ? 0
                                                                                                             : refused;
    }
    const wchar_t* get_wstring(const char* key) override
    {
        called(get_wstring_slot);
        const entry* const found = find(key, quoril::value_type::wstring);
        check(found != nullptr, "get_wstring only after has_key said yes:", key);
        return found ? found->wide_text : nullptr;
    }
    uint32_t set_wstring(const char* key, const wchar_t* value) override
    {
        called(set_wstring_slot);
        entry* const stored = store(key, quoril::value_type::wstring);
        if (!stored) return refused;
        // The limit is text_size wide characters, not bytes. A value that does not fit is a failed
        // check, and the module gets the refused code.
        return check(freestanding::copy_text(stored->wide_text, text_size, value), "set_wstring value fits:", key)
                   ? 0
                   : refused;
    }
    bool has_key(const char* key, quoril::value_type type) override
    {
        called(has_key_slot);
        check(type == quoril::value_type::integer || type == quoril::value_type::string ||
                  type == quoril::value_type::wstring,
              "has_key with a known value_type:", key);
        // An unknown type fails the check above and also finds nothing, so the answer is then
        // false.
        return find(key, type) != nullptr;
    }
    // Defined after the messages pool, because it has to look the answer up there.
    uint32_t reply(quoril::imessage* answer) override;
    void commit() override
    {
        called(commit_slot);
        // The flag stays set until the entry is opened again, so a second commit of the same
        // message is noticed; send and reply test it.
        check(!committed_, "commit once per message");
        committed_ = true;
    }
    void add_ref() override
    {
        called(add_ref_slot);
        check(references_ > 0, "add_ref on a message still referenced");
        ++references_;
    }
    void release() override
    {
        called(release_slot);
        // The early return also protects the unsigned count: taking one from 0 would wrap to a
        // huge value, and the message would not become free again.
        if (!check(references_ > 0, "release on a message still referenced")) return;
        // The last release also gives up a reply that nobody took, so an unanswered send cannot
        // keep a second message busy.
        if (--references_ == 0) close();
    }

    // Reads for the peer's own checks (not counted as slot calls).
    const char* text_of(const char* key) const
    {
        const entry* const found = find(key, quoril::value_type::string);
        return found ? found->text : nullptr;
    }
    const wchar_t* wide_text_of(const char* key) const
    {
        const entry* const found = find(key, quoril::value_type::wstring);
        return found ? found->wide_text : nullptr;
    }
    int64_t version() const
    {
        const entry* const found = find("version", quoril::value_type::integer);
        // The -1 for a missing version cannot be mistaken for the version 1 that the post check
        // expects.
        return found ? found->integer : -1;
    }

    // The count starts at zero, so every message in the pool is free as soon as the library is
    // loaded.
    bool free() const { return references_ == 0; }
    bool committed() const { return committed_; }
    void open()
    {
        // This first reference belongs to whoever called create_message and has to be released by
        // them.
        references_ = 1;
        // Resetting the count is enough to empty the message: the old entries keep their bytes,
        // but the lookups stop at count_.
        count_ = 0;
        committed_ = false;
        answer_ = nullptr;
    }
    // The reply handed in by the handler, with its reference, or null.
    message* take_answer()
    {
        // The reference moves to the caller. Clearing the field keeps close from releasing the
        // same reply a second time.
        message* const answer = answer_;
        answer_ = nullptr;
        return answer;
    }

private:
    static constexpr unsigned long key_size = 32;
    static constexpr unsigned long text_size = 160;
    // The limit is on distinct keys in one message; setting an existing key again takes no further
    // entry.
    static constexpr int max_entries = 8;
    struct entry {
        char key[key_size]{};
        quoril::value_type type{};
        int64_t integer = 0;
        char text[text_size]{};
        wchar_t wide_text[text_size]{};
    };

    const entry* find(const char* key, quoril::value_type type) const
    {
        for (int i = 0; i < count_; ++i)
            if (entries_[i].type == type && same_text(entries_[i].key, key)) return &entries_[i];
        return nullptr;
    }
    // A value under the key replaces one of any type.
    entry* store(const char* key, quoril::value_type type)
    {
        // A message without references may already be free for someone else, so nothing is written
        // to it.
        if (!check(references_ > 0, "set on a message still referenced:", key)) return nullptr;
        check(!committed_, "no set after commit:", key);
        entry* target = nullptr;
        // The search ignores the type, so each key has one entry. Setting "x" first as an integer
        // and then as a string leaves one string entry, and has_key for the integer then says no.
        for (int i = 0; i < count_ && !target; ++i)
            if (same_text(entries_[i].key, key)) target = &entries_[i];
        if (!target) {
            if (!check(count_ < max_entries, "room for the key:", key)) return nullptr;
            // The entry is used before it is counted. count_ grows only once the key has been
            // copied, so a key that is too long leaves no half-made entry behind.
            target = &entries_[count_];
            if (!check(freestanding::copy_text(target->key, key_size, key), "key fits")) return nullptr;
            ++count_;
        }
        // Changing the type hides the earlier value at once, since find compares the type too.
        target->type = type;
        return target;
    }
    void close()
    {
        // Releasing the stored reply can in turn free that message and close it as well.
        // take_answer clears the field first, so the reference is given up once.
        if (message* const answer = take_answer()) answer->release();
    }

    entry entries_[max_entries]{};
    int count_ = 0;
    unsigned references_ = 0;
    bool committed_ = false;
    message* answer_ = nullptr;
};

// Eight messages serve the whole process. The module has to release what it is given, or
// create_message soon runs out of free ones.
constinit message messages[8];

// Turns an interface pointer from the module into a message by comparing addresses with the pool.
// Nothing is read through the pointer, so null or a foreign object simply gives null.
message* ours(quoril::imessage* candidate)
{
    for (message& m : messages)
        if (&m == candidate) return &m;
    return nullptr;
}

uint32_t message::reply(quoril::imessage* answer)
{
    called(reply_slot);
    message* const reply_message = ours(answer);
    if (!check(reply_message != nullptr, "reply with a message of this bus")) return refused;
    check(reply_message->committed(), "reply committed before it is handed over");
    check(answer_ == nullptr, "one reply per request");
    // A second reply fails the check and replaces the first, whose reference has to be given up
    // here or that message would stay busy.
    if (answer_) answer_->release();
    // The request holds a reference of its own besides the handler's. A reply is created with 1,
    // goes to 2 here, drops to 1 when the handler releases it, and reaches 0 when the sender who
    // received it lets go.
    reply_message->add_ref();
    answer_ = reply_message;
    return 0;
}

class channel;

class subscription final : public quoril::isubscription {
public:
    // The body follows the_channel, since it returns the address of that object and the channel
    // class is only declared at this point.
    quoril::ichannel* get_channel() override;
    uint32_t set_handler(quoril::message_handler handler, void* context, uint32_t flags) override
    {
        called(set_handler_slot);
        check(handler != nullptr, "set_handler with a handler");
        check(flags == 0, "set_handler with flags 0");
        handler_ = handler;
        // The context is kept as it came and passed back with each message, so it has to stay
        // valid until unsubscribe clears it.
        context_ = context;
        return 0;
    }
    // Calls the handler directly, so the sender's call is still on the stack while the handler
    // runs. False tells send that no handler was set.
    bool deliver(quoril::imessage* message)
    {
        if (!handler_) return false;
        handler_(message, context_);
        return true;
    }
    // Clears the handler, so a message sent after the subscription has ended is not delivered to
    // code that may be gone.
    void end()
    {
        handler_ = nullptr;
        context_ = nullptr;
    }

private:
    quoril::message_handler handler_ = nullptr;
    void* context_ = nullptr;
};

constinit subscription the_subscription;
bool subscribed = false;
// Holds one reference to the message until quoril_peer_check_post takes it or the next post
// replaces it.
message* last_post = nullptr;

class channel final : public quoril::ichannel {
public:
    uint32_t post(quoril::imessage* posted) override
    {
        called(post_slot);
        message* const m = ours(posted);
        if (!check(m != nullptr, "post with a message of this bus")) return refused;
        // Only the latest post is kept. An earlier one that the host did not read gives up its
        // reference here, or its place in the pool would be lost.
        if (last_post) last_post->release();
        m->add_ref();  // the host reads it later
        last_post = m;
        return 0;
    }
    uint32_t send(quoril::imessage* request, quoril::imessage** reply, uint32_t timeout_ms) override
    {
        called(send_slot);
        message* const m = ours(request);
        if (!check(m != nullptr, "send with a message of this bus")) return refused;
        // The slot must be null on entry. A failing send leaves it untouched, so the caller can
        // tell from the pointer alone that there is no reply to release.
        if (!check(reply != nullptr && *reply == nullptr, "send with a null reply slot")) return refused;
        check(m->committed(), "request committed before send");
        check(timeout_ms == timeout_expected, "send with the 5000 ms timeout");
        // The handler runs to its end inside deliver, so any reply is already stored in the
        // request when the next line asks for it.
        if (!subscribed || !the_subscription.deliver(m)) return no_reply;
        message* const answer = m->take_answer();
        // The handler ran but handed in no reply. This looks to the sender like a missing
        // subscriber, a timeout.
        if (!answer) return no_reply;
        *reply = answer;  // its reference goes to the caller
        return 0;
    }
    quoril::isubscription* subscribe() override
    {
        called(subscribe_slot);
        check(!subscribed, "one subscription at a time");
        subscribed = true;
        // The same object is returned each time and is not counted, so the subscribed flag is what
        // detects a second subscription or one left open.
        return &the_subscription;
    }
    void unsubscribe(quoril::isubscription* ended) override
    {
        called(unsubscribe_slot);
        check(ended == &the_subscription && subscribed, "unsubscribe of the subscription handed out");
        // Handler and context are dropped together with the flag, so the next subscriber starts
        // without a handler and must set its own.
        the_subscription.end();
        subscribed = false;
    }
};

constinit channel the_channel;

quoril::ichannel* subscription::get_channel()
{
    called(subscription_get_channel_slot);
    return &the_channel;
}

class endpoint final : public quoril::ibus_endpoint {
public:
    quoril::imessage* create_message(uint32_t kind) override
    {
        called(create_message_slot);
        check(kind == 0, "create_message of kind 0");
        // The first message without references is reused. open() gives it one reference, so a
        // second create before the release gets another entry of the pool.
        for (message& m : messages) {
            if (m.free()) {
                m.open();
                return &m;
            }
        }
        // Reaching this point means that eight messages are held at once, which in this short
        // exchange points to references not given back.
        check(false, "create_message: every message of the bus still referenced");
        return nullptr;
    }
    quoril::ichannel* get_channel(const char* name) override
    {
        called(get_channel_slot);
        // An unknown name gives null without a failed check; the comparison is with the one
        // channel the configuration names.
        return same_text(name, channel_name) ? &the_channel : nullptr;
    }
};

constinit endpoint the_endpoint;

class bus final : public quoril::ibus {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        called(bus_get_interface_slot);
        if (!iid) return nullptr;
        return qz::same_id(*iid, quoril::IID_ibus) || qz::same_id(*iid, qz::IID_IQzBaseInterface) ? this : nullptr;
    }
    quoril::ibus_endpoint* get_endpoint() override
    {
        called(get_endpoint_slot);
        return &the_endpoint;
    }
};

constinit bus the_bus;
// Counts configure calls not yet undone. unconfigure lowers it, get_bus with a name requires it to
// be above zero, and the final checks expect zero.
int configured = 0;

// Walks every enumerator of the module's configuration and checks what it hands out.
void check_configuration(quoril::ibus_config3* config)
{
    freestanding::set_context("quoril.dll peer: configuration");
    check(config->GetInterface(&quoril::IID_ibus_config3) == config, "ibus_config3 answers its identifier");
    check(config->get_first_switch(), "first switch on");
    check(config->get_second_switch(), "second switch on");

    // index is the caller's cursor. Each enumerator starts from 0, moves it on by one for an entry
    // it returns, and leaves it alone at the end, so it goes 0, 1 and then stays at 1 for the
    // single channel.
    uint64_t index = 0;
    const char* name = nullptr;
    check(config->next_channel(&index, &name) && same_text(name, channel_name) && index == 1, "the one channel");
    check(!config->next_channel(&index, &name) && index == 1, "no second channel; index unchanged");

    index = 0;
    const char* channel_text = nullptr;
    const char* endpoint_text = nullptr;
    // The kind starts at -1, a value different from the expected 3, so the later check shows that
    // the enumerator wrote it.
    int32_t kind = -1;
    quoril::config_value parameter{};
    // The failed call must leave index at 0, because the owned enumerator below starts with the
    // same variable without a reset.
    check(!config->next_endpoint_channel(&index, &channel_text, &endpoint_text, &kind, &parameter) && index == 0,
          "no endpoint channel without owner");

    const char* target = nullptr;
    const char* owner = nullptr;
    check(config->next_owned_endpoint_channel(&index, &channel_text, &endpoint_text, &kind, &parameter, &target,
                                              &owner) &&
              index == 1,
          "one owned endpoint channel");
    check(same_text(channel_text, channel_name) && same_text(target, channel_name), "owned channel names");
    // sizeof counts the closing null, so one is taken off: the prefix has 39 characters and the
    // SID is looked for at offset 39. The second test runs only if the prefix matched, which keeps
    // the offset inside the text.
    check(freestanding::starts_with(endpoint_text, pipe_prefix) &&
              freestanding::starts_with(endpoint_text + sizeof(pipe_prefix) - 1, "S-1-"),
          "endpoint: the pipe path with the user's SID");
    check(kind == 3, "owned channel kind 3");
    // The tag is compared first, so the integer is read only when the value says that it holds
    // one.
    check(parameter.tag == quoril::config_value::integer_tag && parameter.value.integer == 1,
          "endpoint parameter: the integer 1");
    check(same_text(owner, "qzagent"), "owner qzagent");
    // The outputs are passed again but not looked at; what counts is the false result and the
    // cursor staying at 1.
    check(!config->next_owned_endpoint_channel(&index, &channel_text, &endpoint_text, &kind, &parameter, &target,
                                               &owner) &&
              index == 1,
          "no second owned endpoint channel");

    // The configuration library's names (kelvaro_peer.cpp), the one not found left out.
    index = 0;
    const wchar_t* desktop = nullptr;
    check(config->next_desktop(&index, &desktop) && freestanding::same_text(desktop, L"Default"),
          "first desktop from the configuration library");
    // index counts the names returned, not the lookups made. The configuration library answers
    // "Default", "not found" and "VaultDesk", so VaultDesk comes second and index ends at 2.
    check(config->next_desktop(&index, &desktop) && freestanding::same_text(desktop, L"VaultDesk"),
          "second desktop from the configuration library");
    check(!config->next_desktop(&index, &desktop) && index == 2, "no third desktop");
}

class library final : public quoril::iquoril {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        called(quoril_get_interface_slot);
        return answer(iid);
    }
    // Shared by the interface slot and QzCreateObject, so creating the library object is not
    // counted as a GetInterface call.
    void* answer(const qz::interface_id* iid)
    {
        if (!iid) return nullptr;
        return qz::same_id(*iid, quoril::IID_iquoril) || qz::same_id(*iid, qz::IID_IQzBaseInterface) ? this : nullptr;
    }
    // Returns 1 when the configuration is accepted and 0 when it is refused. The configuration is
    // read during this call and the pointer is not kept, so the module's object need not outlive
    // it on account of this library.
    uintptr_t configure(const char* app, quoril::ibus_config3* config) override
    {
        called(configure_slot);
        freestanding::set_context("quoril.dll peer");
        if (!check(same_text(app, application) && config != nullptr, "configure explorer with a configuration"))
            return 0;
        check_configuration(config);
        // check_configuration changed the context for its own messages, so it is set back for the
        // checks that follow.
        freestanding::set_context("quoril.dll peer");
        ++configured;
        return 1;
    }
    void unconfigure(const char* app) override
    {
        called(unconfigure_slot);
        check(same_text(app, application) && configured > 0, "unconfigure of the configured application");
        --configured;
    }
    IQzBaseInterface* get_bus(const char* app) override
    {
        // A null name asks for this process's own bus and needs no earlier configure. A named
        // application must be the configured one, or the result is null.
        called(get_bus_slot);
        // This process's bus, or the configured application's: one loopback either way.
        if (app && !check(same_text(app, application) && configured > 0, "get_bus of the configured application"))
            return nullptr;
        return &the_bus;
    }
};

constinit library the_library;
int objects_out = 0;

}  // namespace

extern "C" __declspec(dllexport) uint32_t
    QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object)
{
    if (!object) return refused;
    *object = nullptr;
    // The output was cleared just above, so a wrong name, a null identifier or an unsupported
    // interface leaves the caller with null.
    if (!same_text(name, L"quoril") || !iid) return 1168;
    void* const answer = the_library.answer(iid);
    if (!answer) return 1168;
    *object = answer;
    // Raised only when an object is really handed out, so refused requests need no matching
    // QzDestroyObject.
    ++objects_out;
    return 0;
}

extern "C" __declspec(dllexport) void QzDestroyObject(const wchar_t* name, void* object)
{
    freestanding::set_context("quoril.dll peer");
    // The address must be that of the base interface. The count being above zero catches an object
    // that is given back once too often.
    check(same_text(name, L"quoril") && object == static_cast<IQzBaseInterface*>(&the_library) && objects_out > 0,
          "QzDestroyObject of an object handed out");
    --objects_out;
}

extern "C" __declspec(dllexport) void* QzGetInterface(const qz::interface_id* iid)
{
    // This way to the library does not raise objects_out, so a pointer obtained here must not be
    // given back through QzDestroyObject.
    return iid && qz::same_id(*iid, quoril::IID_iquoril) ? static_cast<quoril::iquoril*>(&the_library) : nullptr;
}

// Checks the last message posted (read here, so that only the module's calls
// count as slot calls) and gives it back; false if it is not that post.
extern "C" __declspec(dllexport) bool quoril_peer_check_post(const char* method, const wchar_t* path)
{
    freestanding::set_context("quoril.dll peer: post");
    message* const posted = last_post;
    // Clearing the pointer takes over its reference: the next post will not release the message
    // again, and a second check without a new post fails.
    last_post = nullptr;
    if (!check(posted != nullptr, "a message posted:", method)) return false;
    bool passed = check(same_text(posted->text_of("module"), "usb_immunizer"), "post module usb_immunizer");
    // check stands to the left of passed so that it still runs after an earlier failure; the other
    // way round, the first mismatch would hide the later ones.
    passed = check(same_text(posted->text_of("method"), method), "post method", method) && passed;
    passed = check(posted->version() == 1, "post version 1") && passed;
    // With a path the texts must be equal; with null the post must have no wide "path" entry.
    passed = check(path ? freestanding::same_text(posted->wide_text_of("path"), path) : !posted->wide_text_of("path"),
                   "post path") &&
             passed;
    // Released after the last read, because text_of and wide_text_of return pointers into the
    // message itself.
    posted->release();
    return passed;
}

void freestanding::peer_final_checks()
{
    set_context("quoril.dll peer");
    check_every_slot_called({slot_names, slot_calls, slot_count}, "called by the module:");
    check(objects_out == 0, "every object given back");
    check(configured == 0, "every configuration undone");
    check(!subscribed, "no subscription left");
    bool all_free = true;
    // A message still referenced by the module, or a post that the host did not collect, makes
    // this false. The flag stays false after the first one found.
    for (const message& m : messages) all_free = all_free && m.free();
    check(all_free, "every message reference given back");
}
