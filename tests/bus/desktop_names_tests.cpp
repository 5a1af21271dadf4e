// Desktop names read from the "productinfo" plug-in of the configuration library.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bus/module_directory.h"
#include "bus/product_info.h"
#include "framework/this_module.h"
#include "kelvaro_testbed.h"

namespace {

using qz::bus::read_desktop_names;
using names = std::vector<std::wstring>;
using lines = std::vector<std::string>;

std::wstring kelvaro_path()
{
    std::error_code ec;
    return qz::bus::module_directory(qz::framework::this_module(), ec) + L"kelvaro.dll";
}

const lines all_lookups{
    "create productinfo",   "Init", "Start",  "GetInterface iproduct_info", "get_text 400 Desktop", "get_text 306 app",
    "get_text 306 vaultex", "Stop", "UnInit", "destroy productinfo"};

TEST(DesktopNames, FollowTheLookupsInOrder)
{
    struct text {
        int32_t group;
        const wchar_t* key;
        const wchar_t* value;  // null: no answer
    };
    struct names_case {
        const char* what;
        std::vector<text> texts;
        names expected;
    };
    const std::vector<names_case> cases{
        {"built-in texts", {}, {L"Default", L"QzApp", L"QzVault"}},
        {"no Desktop", {{400, L"Desktop", nullptr}}, {L"QzApp", L"QzVault"}},
        {"not-found text", {{306, L"app", L"<error-not-found>"}}, {L"Default", L"QzVault"}},
        {"empty and repeated", {{400, L"Desktop", L""}, {306, L"vaultex", L"QzApp"}}, {L"", L"QzApp", L"QzApp"}},
        {"nothing", {{400, L"Desktop", nullptr}, {306, L"app", nullptr}, {306, L"vaultex", nullptr}}, {}},
    };
    const kelvaro_testbed::control config;
    ASSERT_TRUE(config.ready());
    for (const names_case& c : cases) {
        config.reset();
        for (const text& t : c.texts) config.set_text(t.group, t.key, t.value);
        EXPECT_EQ(read_desktop_names(kelvaro_path().c_str()), c.expected) << c.what;
        EXPECT_EQ(config.calls(), all_lookups) << c.what;
    }
}

TEST(DesktopNames, AFailingPluginIsGivenBackWithoutLookups)
{
    struct failure_case {
        const char* step;
        uint32_t status;  // of the lookup's acquisition
        lines calls;
    };
    const std::vector<failure_case> cases{
        {"create", 5, {"create productinfo"}},
        {"init", 5, {"create productinfo", "Init", "destroy productinfo"}},
        {"start", 5, {"create productinfo", "Init", "Start", "UnInit", "destroy productinfo"}},
        {"interface",
         31,
         {"create productinfo", "Init", "Start", "GetInterface iproduct_info", "Stop", "UnInit",
          "destroy productinfo"}},
    };
    const kelvaro_testbed::control config;
    for (const failure_case& c : cases) {
        config.reset();
        config.fail(c.step, 5);
        EXPECT_EQ(read_desktop_names(kelvaro_path().c_str()), names{}) << c.step;
        EXPECT_EQ(config.calls(), c.calls) << c.step;

        config.reset();
        config.fail(c.step, 5);
        uint32_t status = 0;
        const qz::bus::product_info_lease lease = qz::bus::acquire_product_info(kelvaro_path().c_str(), status);
        EXPECT_EQ(lease.second, nullptr) << c.step;
        EXPECT_EQ(status, c.status) << c.step;
        EXPECT_EQ(config.calls(), c.calls) << c.step;
    }
}

// A misspelt step fails the test that scripts it instead of failing nothing.
TEST(DesktopNames, AStepTheLibraryDoesNotKnowIsRefused)
{
    const kelvaro_testbed::control config;
    ASSERT_TRUE(config.ready());
    for (const char* unknown : {"initialise", "Init", "", "create "})
        EXPECT_THROW(config.fail(unknown, 5), std::invalid_argument) << unknown;
    EXPECT_EQ(read_desktop_names(kelvaro_path().c_str()).size(), 3u) << "a refused step failed something";
}

TEST(DesktopNames, TheLibraryIsFreedAgain)
{
    EXPECT_EQ(read_desktop_names(kelvaro_path().c_str()).size(), 3u);
    EXPECT_EQ(::GetModuleHandleW(kelvaro_path().c_str()), nullptr);
    EXPECT_EQ(read_desktop_names(L"no_such_folder\\kelvaro.dll"), names{});

    uint32_t status = 0;
    const qz::bus::product_info_lease lease = qz::bus::acquire_product_info(L"no_such_folder\\kelvaro.dll", status);
    EXPECT_EQ(lease.first, nullptr);
    EXPECT_EQ(lease.second, nullptr);
}

}  // namespace
