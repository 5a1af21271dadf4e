// The logging library (jurnix.dll): the exports the module binds, records
// written from several threads at once, and the module's tear-down.
#include <thread>
#include <vector>

#include "check_support.h"
#include "qzusbizcomm/logging_library.h"

namespace qzpeercheck {

namespace {

using qz::framework::proc;
using qz::framework::unique_module;

// Without these the module writes nothing (LogWrite) or never starts a
// streamed record (LogIsEnabled); the others it skips when they are absent.
constexpr const char* needed_exports[] = {"LogInit", "LogWrite", "LogIsEnabled", "LogDeinit"};
// The exports rule only notes a missing name from this list and does not fail on it, because
// binding::tear_down tests each of these pointers before it calls through it.
constexpr const char* skipped_when_absent[] = {"LogUninitBrevimo", "LogRemoveModule"};
// Nothing in this file calls these. The exports rule looks them up just to report which are
// absent, so a gap here ends up in the evidence and not in the verdict.
constexpr const char* resolved_only[] = {"LogApplySettings", "LogSetSettingsFile", "LogEnable",   "LogSetLevel",
                                         "LogSetPath",       "LogSetType",         "LogSetMode",  "LogSetMaxSize",
                                         "LogSetDepth",      "LogMonitorSettings", "LogGetLevel", "LogTrackEvent",
                                         "LogTrackEventData"};

// Returns the names the library does not export, joined by ", ", or an empty string when all are
// there. With LogInit and LogDeinit missing from needed_exports the result is "LogInit,
// LogDeinit". The lookup is by exact, case-sensitive name.
std::string absent_from(HMODULE module, const auto& names)
{
    std::string absent;
    for (const char* name : names)
        if (!::GetProcAddress(module, name)) absent += (absent.empty() ? "" : ", ") + std::string(name);
    return absent;
}

outcome exports(const std::wstring& path)
{
    findings found;
    // The library stays loaded until this function returns. found goes into load_peer as well, so
    // the early return below hands back whatever was recorded up to that point.
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    const std::string missing = absent_from(module.get(), needed_exports);
    found.require(missing.empty(), "no export " + missing);
    const std::string skipped = absent_from(module.get(), skipped_when_absent);
    const std::string unused = absent_from(module.get(), resolved_only);
    found.note("LogInit, LogWrite, LogIsEnabled and LogDeinit exported");
    if (!skipped.empty()) found.note("absent, so skipped at tear-down: " + skipped);
    if (!unused.empty()) found.note("absent, resolved but never called: " + unused);
    return found.result();
}

// The library's exports as the module's binding keeps them.
struct binding {
    // Plain function pointers into the library. The binding does not hold the module itself, so it
    // must not be called through once the unique_module it was built from has been released.
    logging::log_init_fn init;
    logging::log_write_fn write;
    logging::log_is_enabled_fn is_enabled;
    logging::log_deinit_fn deinit;
    logging::log_uninit_brevimo_fn uninit_brevimo;
    logging::log_remove_module_fn remove_module;

    explicit binding(const unique_module& module)
        : init(proc<logging::log_init_fn>(module, "LogInit")), write(proc<logging::log_write_fn>(module, "LogWrite")),
          is_enabled(proc<logging::log_is_enabled_fn>(module, "LogIsEnabled")),
          deinit(proc<logging::log_deinit_fn>(module, "LogDeinit")),
          uninit_brevimo(proc<logging::log_uninit_brevimo_fn>(module, "LogUninitBrevimo")),
          remove_module(proc<logging::log_remove_module_fn>(module, "LogRemoveModule"))
    {
    }

    // The module's tear-down, each call skipped when its export is absent.
    void tear_down() const
    {
        // Each step is announced before its call, so a crash or hang inside the library is
        // reported under the right name. The name is announced even when the export is absent and
        // the call is skipped.
        step("LogDeinit");
        if (deinit) deinit();
        step("LogUninitBrevimo");
        if (uninit_brevimo) uninit_brevimo();
        step("LogRemoveModule");
        if (remove_module) remove_module("logging::CLogDLL::~CLogDLL");
    }
};

// GetModuleHandleW(nullptr) gives the handle of the running program without adding a reference, so
// there is nothing to release.
HINSTANCE__* this_program() noexcept { return reinterpret_cast<HINSTANCE__*>(::GetModuleHandleW(nullptr)); }

// One record of each kind and level, with each kind of format argument.
void write_records(const binding& bound, int thread)
{
    using logging::log_level;
    using logging::log_record_kind;
    // Four levels times three kinds make 12 records for each call. The total that
    // concurrent_writes reports multiplies by that 12, so a level or kind added here must be
    // counted there too.
    for (const log_level level : {log_level::error, log_level::warning, log_level::info, log_level::trace}) {
        // LogWrite gets the level by address. This local lives for one pass of the loop, so the
        // pointer is good only during the calls below.
        const auto value = static_cast<int32_t>(level);
        bound.write(static_cast<uint16_t>(log_record_kind::enter), &value, this_program(), L"qzpeercheck::write",
                    L"-> %s()", L"qzpeercheck::write");
        // Both texts go beyond ASCII: the narrow one holds the two UTF-8 bytes of an accented e,
        // the wide one the same letter as a single wide character. %hs takes a narrow string
        // whatever the format's own width, while %s in a wide Windows format takes a wide one, so
        // the argument types must keep this order.
        bound.write(static_cast<uint16_t>(log_record_kind::message), &value, this_program(), L"qzpeercheck::write",
                    L"thread %d, narrow [%hs], wide [%s]", static_cast<int32_t>(thread), "n\xc3\xa9", L"w\u00e9");
        bound.write(static_cast<uint16_t>(log_record_kind::leave), &value, this_program(), L"qzpeercheck::write",
                    L"<- %s() [%d]", L"qzpeercheck::write", int32_t{0});
    }
}

outcome concurrent_writes(const std::wstring& path)
{
    findings found;
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    const binding bound(module);
    // Returned before LogInit has been called, so no tear-down is owed on this path.
    if (!bound.write) return {verdict::not_applicable, "no LogWrite export (the exports rule fails)"};
    step("LogInit");
    if (bound.init) bound.init();
    // Stays 0 when the export is absent. The evidence then says "absent", so this 0 is never shown
    // as an answer. The answer itself does not hold back the writes below.
    uint8_t enabled = 0;
    if (bound.is_enabled) {
        step("LogIsEnabled");
        enabled = bound.is_enabled();
    }
    constexpr int threads = 4;
    constexpr int rounds = 100;
    step("LogWrite from " + std::to_string(threads) + " threads at once");
    std::vector<std::thread> writers;
    // The threads share one binding by reference, which is only read, and each takes its own copy
    // of t, since the loop changes t while earlier threads run.
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&bound, t] {
            for (int i = 0; i < rounds; ++i) write_records(bound, t);
        });
    // All writers must be done before the tear-down, or LogDeinit could run while another thread
    // is still inside LogWrite. Destroying a thread that was not joined would also end the
    // process.
    for (std::thread& writer : writers) writer.join();
    bound.tear_down();
    // With 4 threads, 100 rounds and 12 records a round this reports 4800 records.
    found.note(std::to_string(threads * rounds * 12) + " records of every kind and level from " +
               std::to_string(threads) + " threads; LogIsEnabled " +
               (bound.is_enabled ? std::to_string(enabled) : std::string("absent")));
    return found.result();
}

outcome teardown(const std::wstring& path)
{
    findings found;
    // Bound, used and torn down twice: the module binds again after its last object went.
    for (int cycle = 1; cycle <= 2 && !found.failed(); ++cycle) {
        // Made inside the loop, so each cycle loads the library for itself, and the second starts
        // only after the first has released its own reference.
        unique_module module = load_peer(path, found);
        if (!module) break;
        const binding bound(module);
        step("LogInit (cycle " + std::to_string(cycle) + ")");
        if (bound.init) bound.init();
        if (bound.write) {
            step("LogWrite");
            write_records(bound, 0);
        }
        bound.tear_down();
        step("FreeLibrary (cycle " + std::to_string(cycle) + ")");
        // Released by hand, not left to the end of the scope, so that trouble while unloading
        // falls under the FreeLibrary step. The pointers in bound dangle from here on and must not
        // be used.
        module.reset();
    }
    // Moves the last known step past FreeLibrary, so a crash that comes later, for instance from a
    // thread the library left running, is not blamed on the unload itself.
    step("after the tear-down");
    found.note("LogInit, LogWrite, then LogDeinit, LogUninitBrevimo, LogRemoveModule, FreeLibrary, twice");
    return found.result();
}

}  // namespace

// The id is what the parent passes to the child process, which finds the check again by comparing
// it, so each id has to be unique among all groups of rules.
std::vector<rule> logging_rules()
{
    return {
        {"logging.exports", peer_kind::logging, true, &exports},
        {"logging.concurrent_writes", peer_kind::logging, true, &concurrent_writes},
        {"logging.teardown", peer_kind::logging, true, &teardown},
    };
}

}  // namespace qzpeercheck
