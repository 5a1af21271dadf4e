#pragma once
// A bus message: typed values under narrow keys, reference counted. The values
// are plain data (message_data) so that a transport can carry them as they are.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "factory_owners.h"
#include "framework/unique_resource.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "slim_sync.h"

namespace quoril_testbed {

class reply_slot;

using value = std::variant<int64_t, std::string, std::wstring>;
using message_data = std::map<std::string, value, std::less<>>;

class message final : public quoril::imessage {
public:
    message() noexcept;
    explicit message(message_data data) noexcept;

    // imessage
    int64_t get_integer(const char* key) noexcept override;
    uint32_t set_integer(const char* key, int64_t value) noexcept override;
    const char* get_string(const char* key) noexcept override;
    uint32_t set_string(const char* key, const char* value) noexcept override;
    const wchar_t* get_wstring(const char* key) noexcept override;
    uint32_t set_wstring(const char* key, const wchar_t* value) noexcept override;
    bool has_key(const char* key, quoril::value_type type) noexcept override;
    uint32_t reply(quoril::imessage* answer) noexcept override;
    void commit() noexcept override;
    void add_ref() noexcept override;
    void release() noexcept override;

    // The requester waiting for this message's answer (one send at a time).
    void attach_reply_slot(std::shared_ptr<reply_slot> slot) noexcept;
    void detach_reply_slot(const std::shared_ptr<reply_slot>& slot) noexcept;

    message_data snapshot() const;
    // What use makes of the values, read under the message's lock: a look
    // without a copy (use must not call back into the message).
    template <class Use>
    auto with_data(Use&& use) const
    {
        const std::lock_guard guard(lock_);
        return use(static_cast<const message_data&>(data_));
    }
    bool committed() const noexcept { return committed_.load(); }

    // Messages alive in the process, for tests that check reference balance.
    static int64_t live_count() noexcept;

private:
    ~message();
    template <class T>
    uint32_t store(const char* key, T value) noexcept;
    template <class T>
    const T* find(const char* key) const noexcept;

    std::atomic<int32_t> references_{1};
    std::atomic<bool> committed_{false};
    mutable testbed::slim_lock lock_;
    message_data data_;
    std::shared_ptr<reply_slot> reply_slot_;
};

// Adopts one reference.
using message_ptr = qz::framework::unique_reference<message>;

// The message is ours to keep for a while: one more reference.
inline message_ptr share(message* m) noexcept
{
    m->add_ref();
    return message_ptr(m);
}

// A reference that a copy shares by taking another: what a task of the
// delivery pool holds, as the pool's tasks are copyable.
using counted_message = testbed::counted_reference<message>;

}  // namespace quoril_testbed
