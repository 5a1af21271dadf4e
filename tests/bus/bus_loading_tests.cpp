// Loading the bus library and plug-in libraries, and the folders they are looked for in.
#include <gtest/gtest.h>

#include "bus/bus_loader.h"
#include "bus/module_directory.h"
#include "bus/plugin_module.h"
#include "diagnostics/win_error_category.h"
#include "framework/this_module.h"

namespace {

using namespace qz::bus;

std::wstring bin_directory()
{
    std::error_code ec;
    return module_directory(qz::framework::this_module(), ec);
}

TEST(ModuleDirectory, EndsInABackslash)
{
    std::error_code ec;
    const std::wstring own = module_directory(qz::framework::this_module(), ec);
    EXPECT_FALSE(ec);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), L'\\');
    EXPECT_EQ(module_directory(nullptr, ec), own);  // the test is the executable

    module_directory(reinterpret_cast<HMODULE>(0x1234), ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(&ec.category(), &winapi::details::win_error());
}

TEST(LoadBus, WithoutTheLibraryTheHandleIsEmpty)
{
    const bus_handle handle = load_bus(bin_directory() + L"no_such_folder\\quoril.dll", make_explorer_bus_settings());
    EXPECT_TRUE(handle.empty());
    EXPECT_EQ(handle.library(), nullptr);
    EXPECT_EQ(handle.get_bus(), nullptr);
}

TEST(PluginModule, AbsolutePathRule)
{
    for (const wchar_t* absolute : {L"C:\\x.dll", L"c:/x.dll", L"\\\\server\\share\\x.dll", L"\\\\?\\C:\\x.dll",
                                    L"\\\\.\\device"})
        EXPECT_TRUE(is_absolute_path(absolute)) << absolute;
    for (const wchar_t* relative : {L"x.dll", L"C:x.dll", L"\\x.dll", L"/x.dll", L"sub\\x.dll", L""})
        EXPECT_FALSE(is_absolute_path(relative)) << relative;
}

TEST(PluginModule, MissingLibraryGivesTheNullTriple)
{
    uint32_t error = 0;
    const plugin_module module = load_plugin_module(L"no_such_library.dll", error);
    EXPECT_EQ(module.module, nullptr);
    EXPECT_EQ(module.create, nullptr);
    EXPECT_EQ(module.destroy, nullptr);
    EXPECT_NE(error, 0u);
}

}  // namespace
