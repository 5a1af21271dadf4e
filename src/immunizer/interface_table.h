#pragma once
// The GetInterface answer shared by both object classes.
#include <span>

#include "diagnostics/log_record.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::immunizer {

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

}  // namespace qz::immunizer
