/*
 * Turns what a check records into its verdict and evidence text, and gives checks the means to
 * load a peer, announce steps and count heap blocks. Problems and notes gather in findings until
 * result joins them with semicolons; load_peer adds its own failure there, so a caller can return
 * result at once.
 */
#include "check_support.h"

#include <cstdio>

namespace qzpeercheck {

const char* verdict_name(verdict v) noexcept
{
    switch (v) {
    case verdict::pass: return "pass";
    case verdict::fail: return "fail";
    case verdict::not_applicable: return "not applicable";
    case verdict::reported: return "reported";
    }
    // Reached for a value outside the enumeration, which is then not shown as a pass.
    return "fail";
}

void step(const std::string& what) noexcept
{
    // Unbuffered, one line at a time: a crash right after it loses nothing.
    const std::string line = "@ " + what + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool findings::require(bool ok, const std::string& problem)
{
    if (!ok) problems_.push_back(problem);
    return ok;
}

namespace {

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

outcome findings::result(verdict otherwise) const
{
    // Any problem overrides the verdict passed in, and the notes are dropped.
    if (failed()) return {verdict::fail, joined(problems_)};
    return {otherwise, joined(notes_)};
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

namespace {

constexpr size_t shown_length = 60;

std::string quoted(std::string text)
{
    // Sixty characters stay whole; sixty-one become the first sixty plus three dots.
    if (text.size() > shown_length) text = text.substr(0, shown_length) + "...";
    return "\"" + text + "\"";
}

}  // namespace

std::string shown(const char* text) { return text ? quoted(text) : "none"; }
std::string shown(const wchar_t* text) { return text ? quoted(testbed::utf8(text)) : "none"; }

qz::framework::unique_module load_peer(const std::wstring& path, findings& found)
{
    step("LoadLibraryW " + testbed::utf8(path));
    qz::framework::unique_module module(::LoadLibraryW(path.c_str()));
    if (!module) found.require(false, "the library does not load (error " + std::to_string(::GetLastError()) + ")");
    return module;
}

int64_t busy_heap_blocks() noexcept
{
    HANDLE heaps[256];
    const DWORD count = ::GetProcessHeaps(256, heaps);
    int64_t busy = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        // The lock keeps other threads from changing the heap during the walk. A heap that cannot
        // be locked is left out of the count.
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (::HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++busy;
        ::HeapUnlock(heaps[i]);
    }
    return busy;
}

}  // namespace qzpeercheck
