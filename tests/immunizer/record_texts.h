#pragma once
// The texts of message records that one function wrote, as jurnix.dll kept them.
#include <algorithm>
#include <string>
#include <vector>

#include "jurnix_capture.h"

namespace qz::testing {

inline std::vector<std::wstring> texts_of(const jurnix::capture& log, const std::wstring& function)
{
    std::vector<std::wstring> texts;
    for (const jurnix::record& record : log.records_of(function))
        if (record.kind == 0) texts.push_back(record.text);
    return texts;
}

inline bool contains(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace qz::testing
