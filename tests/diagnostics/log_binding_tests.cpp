// The binding to jurnix.dll, in this process: what it looks up, loads and
// calls, and when.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log_dll.h"
#include "diagnostics/log_record.h"
#include "framework/win32.h"
#include "import_hook.h"
#include "jurnix_capture.h"
#include "shared_instance_access.h"

namespace {

using logging::log_dll_instance;
using logging::log_dll_ref;

// What the binding asked of Windows while the hooks were in place.
struct windows_calls {
    std::vector<std::string> lookups;       // GetProcAddress names
    std::vector<std::wstring> loads;        // LoadLibraryW paths
    // An entry's value places the free among the library calls: 4 means four calls had been
    // captured before the library was let go.
    std::vector<size_t> frees_after_calls;  // per FreeLibrary: library calls seen by then
};

// The watch functions have the fixed Windows signatures and no context argument, so they reach the
// running test through these globals. SetUp points them at the fixture's members and TearDown
// clears them.
windows_calls* watched = nullptr;
const jurnix::capture* watched_capture = nullptr;
// watching() fills these three from the hooks, and the watch functions forward through them.
decltype(&::GetProcAddress) real_get_proc_address = nullptr;
decltype(&::LoadLibraryW) real_load_library = nullptr;
decltype(&::FreeLibrary) real_free_library = nullptr;
// Compared by content. Null hides nothing.
const char* hidden_export = nullptr;  // looked up as missing while the hooks are in place

FARPROC WINAPI watch_get_proc_address(HMODULE module, LPCSTR name)
{
    // GetProcAddress takes either a name or an ordinal in the low word. A value up to 0xFFFF is an
    // ordinal, not a string to read, so it is forwarded without being recorded.
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF) {
        // Recorded before the check for the hidden export, so a hidden name still shows up in
        // lookups.
        watched->lookups.emplace_back(name);
        if (hidden_export && std::string(name) == hidden_export) return nullptr;
    }
    return real_get_proc_address(module, name);
}

HMODULE WINAPI watch_load_library(LPCWSTR path)
{
    // A null path is stored as an empty string, because a std::wstring must not be built from
    // null.
    watched->loads.emplace_back(path ? path : L"");
    return real_load_library(path);
}

BOOL WINAPI watch_free_library(HMODULE module)
{
    watched->frees_after_calls.push_back(watched_capture->calls().size());
    return real_free_library(module);
}

class LogBinding : public testing::Test {
protected:
    void SetUp() override
    {
        // A binding still held from an earlier test would already have made its LogInit call, and
        // the call lists expected below would not match.
        ASSERT_EQ(qz::framework::shared_instance_access::holders<log_dll_instance>(), 0);
        ASSERT_TRUE(capture_.ready());
        watched = &seen_;
        watched_capture = &capture_;
    }
    void TearDown() override
    {
        // These point into the fixture, which is destroyed after TearDown. Clearing hidden_export
        // lets the next test find all exports again.
        watched = nullptr;
        watched_capture = nullptr;
        hidden_export = nullptr;
    }

    // Runs action with GetProcAddress, LoadLibraryW and FreeLibrary watched.
    template <class Action>
    void watching(Action action)
    {
        const testing_support::import_hook lookups("GetProcAddress", reinterpret_cast<void*>(&watch_get_proc_address));
        const testing_support::import_hook loads("LoadLibraryW", reinterpret_cast<void*>(&watch_load_library));
        const testing_support::import_hook frees("FreeLibrary", reinterpret_cast<void*>(&watch_free_library));
        // A failed ASSERT returns from this function only: action is not run and the calling test
        // carries on, so a test has to check for itself that the binding was made.
        ASSERT_TRUE(lookups.active() && loads.active() && frees.active());
        // Must be set before action runs, since the watch functions call through them.
        real_get_proc_address = reinterpret_cast<decltype(real_get_proc_address)>(lookups.original());
        real_load_library = reinterpret_cast<decltype(real_load_library)>(loads.original());
        real_free_library = reinterpret_cast<decltype(real_free_library)>(frees.original());
        action();
    }

    jurnix::capture capture_;
    windows_calls seen_;
};

TEST_F(LogBinding, BindsTheLoadedLibraryAndResolvesItsExportsInOrder)
{
    // Starts empty, so that the binding is made inside watching(), where the hooks can see it.
    log_dll_ref binding;
    watching([&] { binding.acquire(); });

    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->module.get(), capture_.module());
    EXPECT_TRUE(seen_.loads.empty()) << "an already loaded jurnix.dll is used as it is";
    // The comparison is exact, order included: a lookup added, removed or moved in the binding has
    // to be changed here too. LogDeinit is absent because it is looked up only at release.
    EXPECT_EQ(seen_.lookups,
              (std::vector<std::string>{"LogInit", "LogApplySettings", "LogSetSettingsFile", "LogEnable", "LogSetLevel",
                                        "LogSetPath", "LogSetType", "LogSetMode", "LogSetMaxSize", "LogSetDepth",
                                        "LogWrite", "LogIsEnabled", "LogMonitorSettings", "LogGetLevel",
                                        "LogUninitBrevimo", "LogTrackEvent", "LogTrackEventData", "LogRemoveModule"}));
    EXPECT_EQ(capture_.call_names(), std::vector<std::wstring>{L"LogInit"});
    const auto address = [](auto function) { return reinterpret_cast<const void*>(function); };
    // The 18 names looked up above without LogInit, which leaves 17 pointers. The cast to const
    // void* lets functions of different types share one array.
    const void* const fields[] = {
        address(binding->LogApplySettings), address(binding->LogSetSettingsFile), address(binding->LogEnable),
        address(binding->LogSetLevel),      address(binding->LogSetPath),         address(binding->LogSetType),
        address(binding->LogSetMode),       address(binding->LogSetMaxSize),      address(binding->LogSetDepth),
        address(binding->LogWrite),         address(binding->LogIsEnabled),       address(binding->LogMonitorSettings),
        address(binding->LogUninitBrevimo), address(binding->LogTrackEvent),      address(binding->LogTrackEventData),
        address(binding->LogRemoveModule),  address(binding->LogGetLevel)};
    for (const void* field : fields) EXPECT_NE(field, nullptr);
    // A non-null LogWrite proves little, since the fallback is non-null as well. This shows that
    // it is the library's own function.
    EXPECT_EQ(address(binding->LogWrite), address(::GetProcAddress(capture_.module(), "LogWrite")));

    // Forgets the lookups of acquire, so that only those of the tear-down remain. The capture is
    // not cleared, which is why its call list still begins with LogInit.
    seen_ = {};
    watching([&] { binding.release(); });
    EXPECT_EQ(seen_.lookups, std::vector<std::string>{"LogDeinit"});
    EXPECT_EQ(capture_.call_names(), (std::vector<std::wstring>{L"LogInit", L"LogDeinit", L"LogUninitBrevimo",
                                                                L"LogRemoveModule(logging::CLogDLL::~CLogDLL)"}));
    // Four is LogInit plus the three tear-down calls. A free made before LogRemoveModule would
    // give 3, and a second free would add another element.
    EXPECT_EQ(seen_.frees_after_calls, std::vector<size_t>{4}) << "freed once, after the three tear-down calls";
    EXPECT_FALSE(logging::logging_is_on());
}

// A library without LogWrite: records go to the built-in fallback, never
// through a null pointer.
TEST_F(LogBinding, ALibraryWithoutLogWriteWritesIntoTheFallback)
{
    // Has to be set before acquire, which is when the exports are looked up.
    hidden_export = "LogWrite";
    log_dll_ref binding;
    watching([&] { binding.acquire(); });
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->module.get(), capture_.module());
    ASSERT_NE(binding->LogWrite, nullptr);
    // This lookup runs after watching() has returned, so it gets the real export to compare with.
    EXPECT_NE(reinterpret_cast<const void*>(binding->LogWrite),
              reinterpret_cast<const void*>(::GetProcAddress(capture_.module(), "LogWrite")));
    const int32_t level = 16;
    // The cast makes the result unsigned, to match the constant, whose top bit is set.
    EXPECT_EQ(static_cast<uint32_t>(binding->LogWrite(0, &level, nullptr, L"tests::fallback", L"%d", 1)), 0x80004002u);
    {
        // The inner block ends the trace, so its exit has also been handled before the records are
        // checked.
        const logging::call_trace trace(L"tests::fallback");
        logging::write_record(logging::log_level::error, L"tests::fallback", L"formatted %d", 1);
    }
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(LogBinding, BindsAgainFromTheStartAfterTearDown)
{
    {
        const log_dll_ref first(qz::framework::acquire_now);
        const log_dll_ref second(qz::framework::acquire_now);  // held by two: bound once
        EXPECT_EQ(qz::framework::shared_instance_access::holders<log_dll_instance>(), 2);
    }
    // Both holders are gone by now, yet the list below has a single LogDeinit before the second
    // LogInit: only the last release tears down, and this acquire then starts over.
    const log_dll_ref again(qz::framework::acquire_now);
    EXPECT_EQ(capture_.call_names(),
              (std::vector<std::wstring>{L"LogInit", L"LogDeinit", L"LogUninitBrevimo",
                                         L"LogRemoveModule(logging::CLogDLL::~CLogDLL)", L"LogInit"}));
}

TEST_F(LogBinding, WritersNeitherCreateNorKeepTheBinding)
{
    const auto write_all = [] {
        const logging::call_trace trace(L"tests::write_all");
        logging::write_record(logging::log_level::info, L"tests::write_all", L"constant");
        // The temporary stream ends with this statement, so its text is written before the trace's
        // exit.
        logging::logger_stream(logging::log_level::info, L"tests::write_all") << L"streamed";
    };
    write_all();
    EXPECT_EQ(qz::framework::shared_instance_access::holders<log_dll_instance>(), 0);
    EXPECT_TRUE(capture_.calls().empty());
    EXPECT_TRUE(capture_.records().empty());

    const log_dll_ref binding(qz::framework::acquire_now);
    write_all();
    // The one holder is the local binding, so the writers have left no hold of their own behind.
    EXPECT_EQ(qz::framework::shared_instance_access::holders<log_dll_instance>(), 1);
    // Entry, formatted record, streamed record and exit of the second write_all. The first one
    // added nothing.
    EXPECT_EQ(capture_.records().size(), 4u);
}

// Writers on other threads race the last holder letting go and a new one
// binding again: they never bind the library themselves and never write
// through a binding that is gone.
TEST_F(LogBinding, WritersRacingTearDownNeverBind)
{
    // Declared before the threads that read it, so it outlives them.
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&stop] {
            while (!stop.load()) {
                const logging::call_trace trace(L"tests::racing_writer");
                logging::logger_stream(logging::log_level::info, L"tests::racing_writer") << 1;
            }
        });
    constexpr int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        // Lives for one round only, so the binding is let go while the writers are still running.
        const log_dll_ref binding(qz::framework::acquire_now);
        logging::write_record(logging::log_level::info, L"tests::holder", L"round %d", i);
    }
    stop = true;
    // Destroying a jthread joins it. The writers take no stop token and end only through the flag,
    // so it must be set first or this would wait forever.
    writers.clear();

    EXPECT_EQ(qz::framework::shared_instance_access::holders<log_dll_instance>(), 0);
    size_t inits = 0, deinits = 0;
    for (const jurnix::call& call : capture_.calls()) {
        if (call.name == L"LogInit") {
            ++inits;
            // Only the test's own thread acquires the binding, so a LogInit from another thread
            // means that a writer bound it.
            EXPECT_EQ(call.thread_id, ::GetCurrentThreadId()) << "bound by a writer";
        }
        if (call.name == L"LogDeinit") ++deinits;
    }
    EXPECT_GE(inits, 1u);
    // The number of binds is not tied to the number of rounds. What must hold is that each LogInit
    // has its LogDeinit.
    EXPECT_EQ(inits, deinits);
    // The holder writes while it has the binding, so none of its 1000 records may be lost,
    // whatever the writers do.
    EXPECT_EQ(capture_.records_of(L"tests::holder").size(), size_t{rounds});
}

}  // namespace
