#pragma once
// Checks of the records the module wrote, as jurnix.dll kept them: each check
// names the kind, the level, the function and the text, so that a record
// written at another level or under another function does not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "jurnix_capture.h"
#include "platform_text.h"

namespace qz::testing {

// The levels as the logging library receives them (written out here, not taken
// from the module, so that a changed value shows).
enum class level : int32_t { error = 4, warning = 8, info = 16, trace = 32 };

// One message record (kind 0) of a function: its level and text.
struct logged {
    level at = level::info;
    std::wstring text;
    bool operator==(const logged&) const = default;
};

inline const char* level_name(int32_t value)
{
    switch (value) {
    case 4: return "error";
    case 8: return "warning";
    case 16: return "info";
    case 32: return "trace";
    default: return "other";
    }
}

inline void PrintTo(const logged& record, std::ostream* out)
{
    *out << level_name(static_cast<int32_t>(record.at)) << " \"" << testbed::utf8(record.text) << '"';
}

// The message records of one function, in order (call traces left out).
inline std::vector<logged> messages_of(const jurnix::capture& log, const std::wstring& function)
{
    std::vector<logged> found;
    for (const jurnix::record& record : log.records_of(function))
        if (record.kind == 0) found.push_back({static_cast<level>(record.level), record.text});
    return found;
}

// Whether function wrote a message record with exactly this level and text;
// on failure lists what the function wrote instead.
inline ::testing::AssertionResult wrote(const jurnix::capture& log, const std::wstring& function, level at,
                                        const std::wstring& text)
{
    const std::vector<logged> found = messages_of(log, function);
    if (std::find(found.begin(), found.end(), logged{at, text}) != found.end()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "no " << level_name(static_cast<int32_t>(at)) << " record \"" << testbed::utf8(text) << "\" of "
            << testbed::utf8(function) << "; it wrote:";
    if (found.empty()) failure << " nothing";
    for (const logged& record : found)
        failure << "\n  " << level_name(static_cast<int32_t>(record.at)) << " \"" << testbed::utf8(record.text) << '"';
    return failure;
}

}  // namespace qz::testing
