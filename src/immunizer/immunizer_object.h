#pragma once
// What the client and the proxy object share: the GetInterface table, Start,
// Stop, Destroy and the deleting destructor. A base between each class and its
// primary interface, with no data members and no virtual operations of its own:
// the objects' layout and vtables are those of the interfaces alone.
#include <new>
#include <span>

#include "diagnostics/log_record.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::immunizer {

// The texts that tell the two objects apart in what they share.
struct object_identity {
    const interface_id* primary_iid;     // IID_IUsbImmunizerClient or IID_IUsbImmunizerProxy
    const wchar_t* primary_name;         // its name in GetInterface's record
    const wchar_t* get_interface_trace;  // "<class>::GetInterface"
    const wchar_t* start_trace;          // "<class>::Start"
    const wchar_t* stop_trace;           // "<class>::Stop"
};

struct interface_entry {
    const interface_id* iid;
    const wchar_t* name;
    void* pointer;
};

// The entry's pointer for a known identifier, with an info record naming the
// interface; null for any other.
inline void* answer_interface(std::span<const interface_entry> table, const interface_id* iid,
                              const wchar_t* function) noexcept
{
    if (!iid) return nullptr;
    for (const interface_entry& entry : table) {
        if (same_id(*entry.iid, *iid)) {
            logging::logger_stream(logging::log_level::info, function) << entry.name;
            return entry.pointer;
        }
    }
    return nullptr;
}

// Object: the final class; Primary: its primary interface (which brings
// IServPlugin and IUsbImmunizer).
template <class Object, class Primary, const object_identity& identity>
class immunizer_object : public Primary {
public:
    // IQzBaseInterface
    void* GetInterface(const interface_id* iid) noexcept override
    {
        static_assert(sizeof(immunizer_object) == sizeof(Primary), "the shared part adds no data");
        const logging::call_trace trace(identity.get_interface_trace);
        Primary* const primary = this;
        const interface_entry table[] = {
            {&IID_IQzBaseInterface, L"IQzBaseInterface", primary},
            {&IID_IServPlugin, L"IServPlugin", primary},
            {identity.primary_iid, identity.primary_name, primary},
            {&IID_IUsbImmunizer, L"IUsbImmunizer", static_cast<IUsbImmunizer*>(this)},
        };
        return answer_interface(table, iid, identity.get_interface_trace);
    }

    // IServPlugin: neither object has work of its own to start or stop.
    uint32_t Start() noexcept override
    {
        const logging::call_trace trace(identity.start_trace);
        return 0;
    }
    void Stop() noexcept override { const logging::call_trace trace(identity.stop_trace); }

    // The primary interface's last operation.
    void Destroy() noexcept override { static_cast<IUsbImmunizer*>(this)->DeletingDestructor(1); }

    // IUsbImmunizer
    void* DeletingDestructor(unsigned int flags) noexcept override
    {
        Object* const object = static_cast<Object*>(this);
        object->~Object();
        if (flags & 1) ::operator delete(static_cast<void*>(object));
        return object;
    }

protected:
    immunizer_object() noexcept = default;
    ~immunizer_object() = default;
};

}  // namespace qz::immunizer
