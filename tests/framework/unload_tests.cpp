// The module in a host that leaves early: each case runs unload_host in a
// process of its own and judges it by its exit code; a host that does not end
// in time has hung (and is ended here).
#include <gtest/gtest.h>

#include <string>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "module_copies.h"
#include "unload_host.h"

namespace {

namespace host = qz::testing::unload_host;

constexpr DWORD hang_ms = 120000;

struct host_case {
    const char* mode;
    DWORD expected;
};

class ModuleLifetime : public ::testing::TestWithParam<host_case> {};

TEST_P(ModuleLifetime, HostEndsAsItMeant)
{
    std::wstring command = L"\"" + qz::testing::bin_folder() + L"\\unload_host.exe\" ";
    for (const char* c = GetParam().mode; *c; ++c) command += static_cast<wchar_t>(*c);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << "error " << ::GetLastError();
    const qz::framework::unique_handle thread(process.hThread), child(process.hProcess);
    const DWORD waited = ::WaitForSingleObject(child.get(), hang_ms);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(child.get(), 99);
    DWORD code = 0;
    ::GetExitCodeProcess(child.get(), &code);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host hung";
    EXPECT_EQ(code, GetParam().expected) << (code == host::fault_code ? "a fault" : "a failed step, see its output");
}

INSTANTIATE_TEST_SUITE_P(Hosts, ModuleLifetime,
                         ::testing::Values(host_case{"exit_idle", host::exit_code},
                                           host_case{"exit_busy", host::exit_code}, host_case{"free_idle", 0},
                                           host_case{"free_busy", 0}, host_case{"give_back_idle", 0},
                                           host_case{"give_back_busy", 0}, host_case{"rounds", 0}),
                         [](const ::testing::TestParamInfo<host_case>& info) { return std::string(info.param.mode); });

}  // namespace
