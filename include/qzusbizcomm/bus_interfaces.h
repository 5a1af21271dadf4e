#pragma once
// The interfaces of the framework's message-bus library, quoril.dll, as far as
// this module uses them. They cross module boundaries: MSVC-compatible subset
// only (no virtual destructors, no struct returns, no overloaded virtuals).
// Freestanding: only <stdint.h> and the object model.
#include <stdint.h>

#include "qzusbizcomm/interfaces.h"

namespace quoril {

// {B06721F0-7355-AA61-DF48-22BA12BD27FE}
inline constexpr qz::interface_id IID_iquoril{
    0xB06721F0, 0x7355, 0xAA61, {0xDF, 0x48, 0x22, 0xBA, 0x12, 0xBD, 0x27, 0xFE}};
// {A4E72244-5151-8154-2143-52164FEF7FD1}
inline constexpr qz::interface_id IID_ibus{
    0xA4E72244, 0x5151, 0x8154, {0x21, 0x43, 0x52, 0x16, 0x4F, 0xEF, 0x7F, 0xD1}};
// {EE184D08-0E7E-A7E8-D94E-426BE7B3EEF4}
inline constexpr qz::interface_id IID_ibus_config{
    0xEE184D08, 0x0E7E, 0xA7E8, {0xD9, 0x4E, 0x42, 0x6B, 0xE7, 0xB3, 0xEE, 0xF4}};
// {33A5E9D8-D40F-A1E1-5A47-070684EB6757}
inline constexpr qz::interface_id IID_ibus_config2{
    0x33A5E9D8, 0xD40F, 0xA1E1, {0x5A, 0x47, 0x07, 0x06, 0x84, 0xEB, 0x67, 0x57}};
// {0B39B462-B2FF-9F95-5049-343405B943A2}
inline constexpr qz::interface_id IID_ibus_config3{
    0x0B39B462, 0xB2FF, 0x9F95, {0x50, 0x49, 0x34, 0x34, 0x05, 0xB9, 0x43, 0xA2}};

// The type a key's value is stored under; has_key takes it.
enum class value_type : int32_t { integer = 1, string = 2, wstring = 3 };

class imessage {
public:
    // Getters are defined only after has_key with the same type said yes; the
    // text lives as long as the message. Null or 0 otherwise.
    virtual int64_t get_integer(const char* key) = 0;
    // Setters replace a value of any type under the key; 0 = stored.
    virtual uint32_t set_integer(const char* key, int64_t value) = 0;
    virtual const char* get_string(const char* key) = 0;
    virtual uint32_t set_string(const char* key, const char* value) = 0;
    virtual const wchar_t* get_wstring(const char* key) = 0;
    virtual uint32_t set_wstring(const char* key, const wchar_t* value) = 0;
    virtual bool has_key(const char* key, value_type type) = 0;
    // Answers a request received through a handler; 0 = handed to the requester.
    virtual uint32_t reply(imessage* answer) = 0;
    // Seals the message before it is sent.
    virtual void commit() = 0;
    virtual void add_ref() = 0;
    virtual void release() = 0;

protected:
    ~imessage() = default;
};

// Runs for each message arriving on a subscribed channel, on a delivery thread
// of the bus; the message is lent for the call only.
extern "C" typedef void (*message_handler)(imessage* message, void* context);

class ichannel;

class isubscription {
public:
    virtual ichannel* get_channel() = 0;
    // flags: always 0. 0 = set.
    virtual uint32_t set_handler(message_handler handler, void* context, uint32_t flags) = 0;

protected:
    ~isubscription() = default;
};

class ichannel {
public:
    // 0 = handed to the bus; the caller keeps its own reference.
    virtual uint32_t post(imessage* message) = 0;
    // *reply must be null on entry; on return it may hold a reply with one
    // reference that belongs to the caller (also when the status is not 0).
    virtual uint32_t send(imessage* request, imessage** reply, uint32_t timeout_ms) = 0;
    virtual isubscription* subscribe() = 0;
    // Returns once no handler of the subscription runs or will run again.
    virtual void unsubscribe(isubscription* subscription) = 0;

protected:
    ~ichannel() = default;
};

class ibus_endpoint {
public:
    // kind: always 0. The new message carries one reference, the caller's.
    virtual imessage* create_message(uint32_t kind) = 0;
    // Borrowed for as long as the library stays loaded.
    virtual ichannel* get_channel(const char* name) = 0;

protected:
    ~ibus_endpoint() = default;
};

class ibus : public IQzBaseInterface {
public:
    // Never null; borrowed.
    virtual ibus_endpoint* get_endpoint() = 0;

protected:
    ~ibus() = default;
};

// How an endpoint's parameter is handed out: a tag, then at offset 8 the
// integer (low 32 bits, high 32 bits zero) or a pointer to the text.
struct config_value {
    enum : int32_t { integer_tag = 0, text_tag = 1 };
    int32_t tag;
    uint32_t padding;
    union {
        uint64_t integer;
        const char* text;
    } value;
};
static_assert(sizeof(config_value) == 16, "a config_value is 16 bytes");

// Enumerators take an index that the caller starts at 0: a call that returns
// true hands out the element at the index and adds 1 to it; at or past the end
// it returns false and changes nothing. Text stays valid while the object lives.
class ibus_config : public IQzBaseInterface {
public:
    virtual bool get_first_switch() = 0;
    virtual bool next_channel(uint64_t* index, const char** name) = 0;
    virtual bool next_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                       config_value* parameter) = 0;

protected:
    ~ibus_config() = default;
};

class ibus_config2 : public ibus_config {
public:
    virtual bool next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint,
                                             int32_t* kind, config_value* parameter, const char** target_channel,
                                             const char** owner) = 0;

protected:
    ~ibus_config2() = default;
};

class ibus_config3 : public ibus_config2 {
public:
    virtual bool next_desktop(uint64_t* index, const wchar_t** name) = 0;
    virtual bool get_second_switch() = 0;

protected:
    ~ibus_config3() = default;
};

class iquoril : public IQzBaseInterface {
public:
    // Non-zero = configured. The configuration is read during the call only.
    virtual uintptr_t configure(const char* application, ibus_config3* config) = 0;
    virtual void unconfigure(const char* application) = 0;
    // application null: this process's bus. The object answers IID_ibus; borrowed.
    virtual IQzBaseInterface* get_bus(const char* application) = 0;

protected:
    ~iquoril() = default;
};

}  // namespace quoril

// The bus library's process-wide interface of that identifier (iquoril), or null.
extern "C" typedef void* (*QzGetInterfaceFn)(const qz::interface_id* iid);
