/*
 * Keeps a message as a map from key to an integer, a narrow or a wide string, together with a
 * reference count and room for one reply. Setters go through store and getters through find, which
 * both refuse a null key. A getter gives 0 or null for a missing key and for a value of another
 * type; has_key tells a stored 0 from a missing one.
 */
#pragma once
// A bus message of typed keys, for the fuzz targets' bus: compiled into both
// the fake bus library and the target, each deleting its own.
#include <atomic>
#include <map>
#include <string>
#include <variant>

#include "framework/unique_resource.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace qz_fuzz {

class fake_message final : public quoril::imessage {
public:
    using value = std::variant<int64_t, std::string, std::wstring>;

    // The new message starts with one reference, which belongs to the caller; null when its memory
    // cannot be allocated.
    static fake_message* make() noexcept { return new (std::nothrow) fake_message(); }

    int64_t get_integer(const char* key) override
    {
        const value* const found = find(key);
        return found && std::holds_alternative<int64_t>(*found) ? std::get<int64_t>(*found) : 0;
    }
    uint32_t set_integer(const char* key, int64_t number) override { return store(key, number); }
    // The pointer leads into the stored value: it holds until the key is set again or the message
    // is deleted.
    const char* get_string(const char* key) override
    {
        const value* const found = find(key);
        return found && std::holds_alternative<std::string>(*found) ? std::get<std::string>(*found).c_str() : nullptr;
    }
    uint32_t set_string(const char* key, const char* text) override
    {
        return text ? store(key, std::string(text)) : 87;
    }
    const wchar_t* get_wstring(const char* key) override
    {
        const value* const found = find(key);
        return found && std::holds_alternative<std::wstring>(*found) ? std::get<std::wstring>(*found).c_str() : nullptr;
    }
    uint32_t set_wstring(const char* key, const wchar_t* text) override
    {
        return text ? store(key, std::wstring(text)) : 87;
    }
    bool has_key(const char* key, quoril::value_type type) override
    {
        const value* const found = find(key);
        if (!found) return false;
        switch (type) {
        case quoril::value_type::integer: return std::holds_alternative<int64_t>(*found);
        case quoril::value_type::string: return std::holds_alternative<std::string>(*found);
        case quoril::value_type::wstring: return std::holds_alternative<std::wstring>(*found);
        }
        return false;
    }
    uint32_t reply(imessage* answer) override
    {
        if (!answer) return 87;
        if (reply_) return 5023;  // one answer per request
        // The reference added here is the one reply_ keeps, so the answer stays alive after the
        // caller releases its own.
        answer->add_ref();
        reply_.reset(answer);
        return 0;
    }
    void commit() override { committed_ = true; }
    void add_ref() override { references_.fetch_add(1); }
    void release() override
    {
        // fetch_sub returns the count before the subtraction, so 1 marks the last reference, and
        // one thread alone sees it.
        if (references_.fetch_sub(1) == 1) delete this;
    }

    // Borrowed: no reference is added for the caller. Null until reply has succeeded.
    imessage* answer() const noexcept { return reply_.get(); }
    bool committed() const noexcept { return committed_; }

private:
    fake_message() = default;
    ~fake_message() = default;
    const value* find(const char* key) const
    {
        if (!key) return nullptr;
        const auto found = values_.find(key);
        return found == values_.end() ? nullptr : &found->second;
    }
    uint32_t store(const char* key, value v)
    {
        // After commit the keys are frozen, while reads and reply still work. Before it, setting a
        // key again replaces the value and its type: an integer overwritten by a string then reads
        // as 0 through get_integer.
        if (!key || committed_) return 87;
        try {
            values_[key] = std::move(v);
            return 0;
        } catch (...) {
            return 8;
        }
    }

    std::map<std::string, value> values_;
    std::atomic<int32_t> references_{1};
    qz::framework::unique_reference<imessage> reply_;
    bool committed_ = false;
};

}  // namespace qz_fuzz
