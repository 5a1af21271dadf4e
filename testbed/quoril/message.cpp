/*
 * Keeps a bus message's values in one map under a lock and counts the references to it. Setters go
 * through store and getters through find, so locking and null keys are handled in those two
 * places. A message starts with one reference and deletes itself when release drops the last. An
 * answer travels through the slot attached to the request: reply hands it over, and is refused
 * when no slot is attached.
 */
#include "message.h"

#include <new>
#include <string>

#include "framework/win32.h"
#include "reply_slot.h"
#include "testbed_log.h"

namespace quoril_testbed {

namespace {
std::atomic<int64_t> live_messages{0};
}

message::message() noexcept { live_messages.fetch_add(1); }

message::message(message_data data) noexcept : data_(std::move(data)) { live_messages.fetch_add(1); }

message::~message() { live_messages.fetch_sub(1); }

int64_t message::live_count() noexcept { return live_messages.load(); }

template <class T>
uint32_t message::store(const char* key, T value) noexcept
{
    if (!key) return ERROR_INVALID_PARAMETER;
    try {
        const std::lock_guard guard(lock_);
        // A key holds one value of one type: setting integer 5 over the string "x" drops the
        // string, and get_string then gives null.
        data_.insert_or_assign(std::string(key), quoril_testbed::value(std::move(value)));
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

template <class T>
const T* message::find(const char* key) const noexcept
{
    if (!key) return nullptr;
    const std::lock_guard guard(lock_);
    const auto found = data_.find(std::string_view(key));
    // get_if gives null for another type, so a mismatch looks like a missing key. The pointer
    // outlives the lock: adding other keys leaves map nodes in place, but setting this key again
    // replaces what it points to.
    return found == data_.end() ? nullptr : std::get_if<T>(&found->second);
}

int64_t message::get_integer(const char* key) noexcept
{
    const int64_t* const found = find<int64_t>(key);
    // A stored 0 and a missing integer look the same here; has_key tells them apart.
    return found ? *found : 0;
}

uint32_t message::set_integer(const char* key, int64_t value) noexcept { return store(key, value); }

const char* message::get_string(const char* key) noexcept
{
    const std::string* const found = find<std::string>(key);
    return found ? found->c_str() : nullptr;
}

uint32_t message::set_string(const char* key, const char* value) noexcept
{
    if (!value) return ERROR_INVALID_PARAMETER;
    // The copy of the text is made before store is entered, so its own handler is needed to keep
    // bad_alloc inside this noexcept method.
    try {
#ifdef QZ_PEER_FAULT_WRONG_CODE
        // A faulty build for the peer checks: the text is stored, yet the answer says it was not.
        store(key, std::string(value));
        return ERROR_INVALID_PARAMETER;
#endif
        return store(key, std::string(value));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

const wchar_t* message::get_wstring(const char* key) noexcept
{
    const std::wstring* const found = find<std::wstring>(key);
    return found ? found->c_str() : nullptr;
}

uint32_t message::set_wstring(const char* key, const wchar_t* value) noexcept
{
    if (!value) return ERROR_INVALID_PARAMETER;
    try {
        return store(key, std::wstring(value));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool message::has_key(const char* key, quoril::value_type type) noexcept
{
    switch (type) {
    case quoril::value_type::integer: return find<int64_t>(key) != nullptr;
    case quoril::value_type::string: return find<std::string>(key) != nullptr;
    case quoril::value_type::wstring: return find<std::wstring>(key) != nullptr;
    }
    return false;
}

uint32_t message::reply(quoril::imessage* answer) noexcept
{
    if (!answer) return ERROR_INVALID_PARAMETER;
    // Copied under the lock and used after it, so the slot outlives a detach meanwhile and fulfil
    // runs without this message locked.
    std::shared_ptr<reply_slot> slot;
    {
        const std::lock_guard guard(lock_);
        slot = reply_slot_;
    }
    // Only messages of this library are taken as answers.
    const uint32_t status = slot ? slot->fulfil(share(static_cast<message*>(answer))) : uint32_t{ERROR_INVALID_STATE};
    log_call("reply", status == 0 ? "answered" : "refused");
    return status;
}

// Setters do not look at this flag, so values can still change afterwards.
void message::commit() noexcept { committed_.store(true); }

void message::add_ref() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }

void message::release() noexcept
{
    // Who gives back which message, in order: a request names its method, a
    // reply does not. Told before the count goes down, while the message lives.
    if (calls_wanted()) {
        // Building the text may throw; the reference must still be given back.
        try {
            const std::string* const method = find<std::string>("method");
            log_call("release", (method ? "request " + *method : std::string("message")) + " on thread " +
                                    std::to_string(::GetCurrentThreadId()));
        } catch (...) {
        }
    }
    // fetch_sub returns the count before it: 1 gives left 0, and this thread deletes.
    // Acquire-release makes the other threads' earlier writes visible before the delete.
    const int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
#ifdef QZ_PEER_FAULT_MESSAGE_KEPT
    // A faulty build for the peer checks: the last release frees nothing.
    return;
#endif
    if (left == 0) delete this;
}

void message::attach_reply_slot(std::shared_ptr<reply_slot> slot) noexcept
{
    const std::lock_guard guard(lock_);
    reply_slot_ = std::move(slot);
}

void message::detach_reply_slot(const std::shared_ptr<reply_slot>& slot) noexcept
{
    const std::lock_guard guard(lock_);
    // A late detach from an earlier send leaves a newer slot in place.
    if (reply_slot_ == slot) reply_slot_.reset();
}

message_data message::snapshot() const
{
    // Held for the whole copy, so no setter changes the map midway.
    const std::lock_guard guard(lock_);
    return data_;
}

}  // namespace quoril_testbed
