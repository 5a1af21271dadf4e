// Loading the bus library and plug-in libraries, and giving them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bus/bus_loader.h"
#include "bus/module_directory.h"
#include "bus/plugin_module.h"
#include "diagnostics/win_error_category.h"
#include "framework/this_module.h"
#include "kelvaro_testbed.h"
#include "quoril_testbed.h"

namespace {

// Guards observed, which the exported hook appends to and take_observed empties.
std::mutex observed_lock;
std::vector<std::string> observed;

}  // namespace

// The testbed bus reports every call here too, also while it unloads.
extern "C" __declspec(dllexport) void quoril_testbed_observe(const char* line)
{
    const std::lock_guard guard(observed_lock);
    // The text is copied into a string of our own. The library may be unloaded right after its
    // last report, and a kept pointer into it would then dangle.
    observed.emplace_back(line);
}

namespace {

using namespace qz::bus;

std::wstring bin_directory()
{
    std::error_code ec;
    return module_directory(qz::framework::this_module(), ec);
}

std::wstring fixture(const wchar_t* relative) { return bin_directory() + L"bus_fixtures\\" + relative; }

// GetModuleHandleW adds no reference, so asking does not keep the library loaded. The full path
// tells apart the several quoril.dll files these tests use.
bool loaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

std::vector<std::string> take_observed()
{
    const std::lock_guard guard(observed_lock);
    // The lines are handed out and the list is emptied under one lock. Tests also call this just
    // to drop what earlier cases left behind.
    return std::exchange(observed, {});
}

TEST(ModuleDirectory, EndsInABackslash)
{
    std::error_code ec;
    const std::wstring own = module_directory(qz::framework::this_module(), ec);
    EXPECT_FALSE(ec);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), L'\\');
    EXPECT_EQ(module_directory(nullptr, ec), own);  // the test is the executable

    // 0x1234 is not the base of a loaded module, so the lookup fails. The code must carry the
    // Windows error category, not a generic one with the same number.
    module_directory(reinterpret_cast<HMODULE>(0x1234), ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(&ec.category(), &winapi::details::win_error());
}

TEST(LoadBus, ConfiguresTheExplorerApplicationAndReachesItsChannel)
{
    const quoril_testbed::control bus;
    const kelvaro_testbed::control config;
    ASSERT_TRUE(bus.ready());
    const bus_settings settings = make_explorer_bus_settings();
    {
        // The handle ends with this inner scope while the testbed control lives on, so the calls
        // made by its release can still be read below.
        const bus_handle handle = load_bus(bin_directory() + L"quoril.dll", settings);
        ASSERT_FALSE(handle.empty());
        EXPECT_EQ(handle.application(), "explorer");
        // In the endpoint line, 3 is the kind of the channel and int:1 the integer parameter of
        // its endpoint, the same values the BusConfig test reads directly.
        EXPECT_EQ(
            bus.configuration("explorer"),
            (std::vector<std::string>{"first_switch 1", "channel cl.qzagent.explorer.actions",
                                      "owned_endpoint_channel cl.qzagent.explorer.actions " +
                                          settings.endpoints[0].name + " 3 int:1 cl.qzagent.explorer.actions qzagent",
                                      "desktop Default", "desktop QzApp", "desktop QzVault", "second_switch 1"}));
        quoril::ibus* const client_bus = handle.get_bus();
        ASSERT_NE(client_bus, nullptr);
        EXPECT_NE(client_bus->get_endpoint()->get_channel("cl.qzagent.explorer.actions"), nullptr);
        EXPECT_EQ(client_bus->get_endpoint()->get_channel("cl.other"), nullptr);
    }
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"create quoril", "configure explorer", "unconfigure explorer",
                                                     "destroy quoril"}));
}

// A bus installed in a folder of its own, beside its own configuration library,
// reads the desktop names there: not from the one beside this program, even
// while that one is loaded (a lookup by bare name would find it).
TEST(LoadBus, ReadsTheDesktopNamesBesideTheBusInItsOwnFolder)
{
    // The folder name holds a blank and two letters outside ASCII, so the path has to stay wide
    // text all the way to the loader.
    const std::wstring folder = fixture(L"own peers \u00e9\u00df\\");
    const quoril_testbed::control beside_bus;
    const kelvaro_testbed::control beside_config;
    const quoril_testbed::control own_bus((folder + L"quoril.dll").c_str());
    const kelvaro_testbed::control own_config((folder + L"kelvaro.dll").c_str());
    ASSERT_TRUE(beside_bus.ready() && beside_config.ready() && own_bus.ready() && own_config.ready());
    // Both configuration libraries answer the same key with different texts, so the desktop name
    // that turns up tells which of them was read.
    beside_config.set_text(400, L"Desktop", L"Beside");
    own_config.set_text(400, L"Desktop", L"Own \u00e9\u00df");
    {
        const bus_handle handle = load_bus(folder + L"quoril.dll", make_explorer_bus_settings());
        ASSERT_FALSE(handle.empty());
        const std::vector<std::string> configuration = own_bus.configuration("explorer");
        // The testbed reports names in UTF-8: the bytes c3 a9 and c3 9f are the letters U+00E9 and
        // U+00DF set above.
        EXPECT_NE(std::find(configuration.begin(), configuration.end(), "desktop Own \xc3\xa9\xc3\x9f"),
                  configuration.end())
            << ::testing::PrintToString(configuration);
    }
    // The pair beside the program must not have been asked at all. A lookup that tried it first
    // and then went on to the right folder would pass the check above but fail here.
    EXPECT_EQ(beside_bus.calls(), std::vector<std::string>{});
    EXPECT_EQ(beside_config.calls(), std::vector<std::string>{});
    EXPECT_FALSE(own_config.calls().empty());
}

TEST(LoadBus, ReleaseUnconfiguresThenDestroysThenFreesTheLibrary)
{
    // No testbed control is used in this case: one keeps the library loaded, as the FindLoadedBus
    // case relies on, and the unload would not happen. The calls are read through the observe hook
    // instead.
    const std::wstring path = bin_directory() + L"quoril.dll";
    ASSERT_FALSE(loaded(path)) << "an earlier case kept the bus library loaded";
    take_observed();
    bus_handle handle = load_bus(path, make_explorer_bus_settings());
    ASSERT_FALSE(handle.empty());
    ASSERT_TRUE(loaded(path));

    // Replacing by an empty handle releases the old content.
    handle = bus_handle();
    EXPECT_TRUE(handle.empty());
    EXPECT_FALSE(loaded(path));
    // The order is binding: the bus is unconfigured while its object exists, and the object is
    // destroyed while the library that holds its code is still loaded.
    EXPECT_EQ(take_observed(), (std::vector<std::string>{"create quoril", "configure explorer", "unconfigure explorer",
                                                         "destroy quoril", "unload"}));
}

TEST(LoadBus, EveryFailureLeavesNothingBehind)
{
    // With neither channels nor endpoints the testbed bus refuses the configuration, which makes
    // load_bus fail after the object has been created.
    bus_settings without_channel = make_explorer_bus_settings();
    without_channel.channels.clear();
    without_channel.endpoints.clear();
    struct failing_case {
        const char* what;
        std::wstring path;
        bus_settings settings;
    };
    // The cases fail at increasing depth: no library to load, a library without the destroy
    // export, and a created bus that refuses its settings.
    const std::vector<failing_case> cases{
        {"missing library", bin_directory() + L"no_such_folder\\quoril.dll", make_explorer_bus_settings()},
        {"no QzDestroyObject", fixture(L"no_destroy\\quoril.dll"), make_explorer_bus_settings()},
        {"configure refused", bin_directory() + L"quoril.dll", without_channel},
    };
    for (const failing_case& c : cases) {
        take_observed();
        const bus_handle handle = load_bus(c.path, c.settings);
        EXPECT_TRUE(handle.empty()) << c.what;
        EXPECT_EQ(handle.get_bus(), nullptr) << c.what;
        EXPECT_FALSE(loaded(c.path)) << c.what;
    }
    // The list was emptied at the start of each round, so only the last case shows here. There is
    // no unconfigure in it, because configuring did not succeed.
    EXPECT_EQ(take_observed(),
              (std::vector<std::string>{"create quoril", "configure explorer", "destroy quoril", "unload"}));
}

// The library in bus_fixtures\altered needs a library of its own folder: it
// loads only through the retry that searches that folder.
TEST(LoadBus, AnAbsolutePathIsRetriedWithItsFolderSearched)
{
    const std::wstring absolute = fixture(L"altered\\quoril.dll");
    ::SetEnvironmentVariableW(L"QZ_SCRIPTED_BUS", nullptr);
    take_observed();
    {
        const bus_handle handle = load_bus(absolute, make_explorer_bus_settings());
        EXPECT_FALSE(handle.empty());
        EXPECT_TRUE(loaded(absolute));
    }
    // The library has to be gone before the relative attempt below. If it were still loaded, that
    // attempt could succeed without any search for its dependency.
    EXPECT_FALSE(loaded(absolute));
    EXPECT_EQ(take_observed(), (std::vector<std::string>{"create quoril", "configure explorer", "unconfigure explorer",
                                                         "destroy quoril", "unload"}));

    // A relative path is not retried.
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    // From this directory the relative path names the existing file, so the failure comes from the
    // missing retry and not from a wrong path.
    ASSERT_TRUE(::SetCurrentDirectoryW(bin_directory().c_str()));
    const bus_handle relative = load_bus(L"bus_fixtures\\altered\\quoril.dll", make_explorer_bus_settings());
    ::SetCurrentDirectoryW(previous);
    EXPECT_TRUE(relative.empty());
    // An empty list shows that the library was not even loaded and dropped again, since that would
    // have left an unload line.
    EXPECT_EQ(take_observed(), std::vector<std::string>{});
}

// Whatever was acquired before the failing step is given back: the object
// through the destroy export (as the pointer it was handed out as), then the library.
TEST(LoadBus, AFailingStepGivesBackWhatCameBeforeIt)
{
    // One scripted fault, handed to the library through QZ_SCRIPTED_BUS, and the exact calls it
    // must leave behind.
    struct failing_step {
        std::string script;
        std::vector<std::string> calls;
    };
    // The first two steps hand out no object, so nothing is destroyed. The last two have one and
    // must destroy it, but without an unconfigure, as no configuration was accepted.
    const failing_step steps[] = {
        {"create:5", {"create quoril", "unload"}},
        {"null_object", {"create quoril", "unload"}},
        {"no_iquoril", {"create quoril", "destroy quoril", "unload"}},
        {"configure_refused", {"create quoril", "configure explorer", "destroy quoril", "unload"}},
    };
    const std::wstring path = fixture(L"altered\\quoril.dll");
    for (const failing_step& step : steps) {
        SCOPED_TRACE(step.script);
        ::SetEnvironmentVariableW(L"QZ_SCRIPTED_BUS", std::wstring(step.script.begin(), step.script.end()).c_str());
        take_observed();
        const bus_handle handle = load_bus(path, make_explorer_bus_settings());
        EXPECT_TRUE(handle.empty());
        EXPECT_FALSE(loaded(path));
        EXPECT_EQ(take_observed(), step.calls);
    }
    ::SetEnvironmentVariableW(L"QZ_SCRIPTED_BUS", nullptr);
}

TEST(LoadBus, MovingAHandleReleasesTheOldContentFirst)
{
    const quoril_testbed::control bus;
    const std::wstring path = bin_directory() + L"quoril.dll";
    bus_handle first = load_bus(path, make_explorer_bus_settings());
    bus_handle second = load_bus(path, make_explorer_bus_settings());
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Drops the create and configure lines of both loads, so that the check below sees only what
    // the move causes.
    bus.clear();
    // Only the old content of first is released. The bus held by second changes its owner without
    // a call, hence one unconfigure and one destroy below.
    first = std::move(second);
    // Reading second after the move is intended: a moved-from handle has to report itself empty,
    // or its destructor would release the bus again.
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"unconfigure explorer", "destroy quoril"}));
}

TEST(FindLoadedBus, OnlyTheLibraryBesideTheExecutableCounts)
{
    EXPECT_EQ(find_loaded_bus(), nullptr);  // not loaded at all
    {
        // The control keeps a library of the right name but from another folder loaded. A lookup
        // by bare name would find it and return its bus.
        const quoril_testbed::control elsewhere(fixture(L"elsewhere\\quoril.dll").c_str());
        ASSERT_TRUE(elsewhere.ready());
        EXPECT_EQ(find_loaded_bus(), nullptr);
    }
    const quoril_testbed::control beside;
    ASSERT_TRUE(beside.ready());
    quoril::ibus* const bus = find_loaded_bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_NE(bus->get_endpoint(), nullptr);
    // A repeated lookup yields the same bus object rather than a new one for each call.
    EXPECT_EQ(find_loaded_bus(), bus);
}

TEST(PluginModule, AbsolutePathRule)
{
    // Absolute means a drive letter, a colon and a slash of either kind, or two leading
    // backslashes, which also covers the device and long path prefixes.
    for (const wchar_t* absolute :
         {L"C:\\x.dll", L"c:/x.dll", L"\\\\server\\share\\x.dll", L"\\\\?\\C:\\x.dll", L"\\\\.\\device"})
        EXPECT_TRUE(is_absolute_path(absolute)) << absolute;
    // C:x.dll still depends on the current directory of that drive, and \x.dll on the current
    // drive, so both count as relative, as does an empty path.
    for (const wchar_t* relative : {L"x.dll", L"C:x.dll", L"\\x.dll", L"/x.dll", L"sub\\x.dll", L""})
        EXPECT_FALSE(is_absolute_path(relative)) << relative;
}

TEST(PluginModule, OnlyAnAbsolutePathIsRetriedWithItsFolderSearched)
{
    // dep_plugin.dll loads only when its own folder is searched for dep_helper.dll.
    const std::wstring absolute = fixture(L"altered\\dep_plugin.dll");
    uint32_t error = 0;
    plugin_module module = load_plugin_module(absolute.c_str(), error);
    ASSERT_TRUE(module.module) << "error " << error;
    EXPECT_NE(module.create, nullptr);
    EXPECT_NE(module.destroy, nullptr);
    module = {};  // freed, so that the relative load below finds no dependency already loaded

    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(bin_directory().c_str()));
    // This names the same file as before, now relative to the current directory, so the only thing
    // that differs is whether its own folder is searched for the helper.
    module = load_plugin_module(L"bus_fixtures\\altered\\dep_plugin.dll", error);
    ::SetCurrentDirectoryW(previous);
    EXPECT_FALSE(module.module);
    EXPECT_NE(error, 0u);
}

TEST(PluginModule, MissingLibraryOrExportGivesTheNullTriple)
{
    // The first file does not exist. The second one loads but lacks an export, so it must be freed
    // again and its create function must not be handed out alone.
    for (const std::wstring& path : {std::wstring(L"no_such_library.dll"), fixture(L"no_destroy\\quoril.dll")}) {
        // Set back to 0 in each round, so a non-zero value below was written by this very call.
        uint32_t error = 0;
        const plugin_module module = load_plugin_module(path.c_str(), error);
        EXPECT_FALSE(module.module);
        EXPECT_EQ(module.create, nullptr);
        EXPECT_EQ(module.destroy, nullptr);
        EXPECT_NE(error, 0u);
        EXPECT_FALSE(loaded(path));
    }
}

}  // namespace
