#pragma once
// What every check of qzpeercheck shares: the rule table's types, the findings
// a check collects, the steps it announces (so that a crash or a hang can be
// placed), and bounded waits. A check runs in a child process of its own and
// reaches its peer only through the public headers' declarations.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "platform_text.h"
#include "qzusbizcomm/interfaces.h"

namespace qzpeercheck {

enum class verdict { pass, fail, not_applicable, reported };
const char* verdict_name(verdict v) noexcept;

struct outcome {
    verdict result = verdict::pass;
    std::string evidence;
};

enum class peer_kind { bus, logging, product_info, module_service };

struct rule {
    const char* id;
    peer_kind peer;
    bool required;  // false: the module does not rely on it, the result is reported
    outcome (*check)(const std::wstring& library);
};

std::vector<rule> bus_rules();
std::vector<rule> logging_rules();
std::vector<rule> product_info_rules();
std::vector<rule> module_service_rules();

// How long a check waits for something the peer should do: far beyond what a
// loaded machine needs, so that only a peer that never does it runs into it.
inline constexpr DWORD wait_bound_ms = 15000;

// Written before each call into the peer: the last one names the call that
// crashed or hung.
void step(const std::string& what) noexcept;

// What a check found: the rule fails when anything required was missing.
class findings {
public:
    // Records a problem when ok is false; returns ok.
    bool require(bool ok, const std::string& problem);
    void note(const std::string& text) { notes_.push_back(text); }
    bool failed() const noexcept { return !problems_.empty(); }
    // Fail with the problems, else `otherwise` with the notes.
    outcome result(verdict otherwise = verdict::pass) const;

private:
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
};

std::string hex(uint32_t value);
// "none" for null, else the text in quotes (cut when long).
std::string shown(const char* text);
std::string shown(const wchar_t* text);

// A manual-reset event; wait() is bounded.
class signal {
public:
    signal() noexcept : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void raise() noexcept { ::SetEvent(event_.get()); }
    bool wait(DWORD ms = wait_bound_ms) const noexcept
    {
        return ::WaitForSingleObject(event_.get(), ms) == WAIT_OBJECT_0;
    }
    bool raised() const noexcept { return wait(0); }

private:
    qz::framework::unique_handle event_;
};

// The library loaded by its path, with the load error when it failed.
qz::framework::unique_module load_peer(const std::wstring& path, findings& found);

// A wrong identifier: what a peer must answer with null.
inline constexpr qz::interface_id unknown_id{
    0x0BADC0DE, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// Busy blocks on every heap of the process: what a leak of objects grows.
int64_t busy_heap_blocks() noexcept;

}  // namespace qzpeercheck
