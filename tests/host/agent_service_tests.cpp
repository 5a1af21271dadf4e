// What the agent's module service answers, asked through the module's client
// object over this user's pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "process_harness.h"

namespace {

using namespace qz_host_tests;
using qz_host::immunizer_client;

// A drive root that names no drive of this machine ("" when every letter is taken).
std::wstring missing_drive()
{
    // Bit 0 of the mask stands for A:, so Y: is bit 24 and E: is bit 4.
    const DWORD drives = ::GetLogicalDrives();
    // Letters are tried from Y: down to E:, and the first clear bit wins. Z: is never offered, nor
    // are A: to D:.
    for (wchar_t letter = L'Y'; letter > L'D'; --letter)
        if (!(drives & (1u << (letter - L'A')))) return std::wstring(1, letter) + L":\\";
    return {};
}

TEST(AgentService, ADriveThatDoesNotExistIsAnswered15)
{
    const std::wstring drive = missing_drive();
    ASSERT_FALSE(drive.empty());
    agent agent;
    ASSERT_TRUE(agent.ready());
    const immunizer_client client;
    ASSERT_TRUE(client.ready());

    drive_info answer{true, true};
    EXPECT_EQ(client.immunizer().GetDriveInfo(drive.c_str(), &answer), uint32_t{ERROR_INVALID_DRIVE});
    EXPECT_EQ(client.immunizer().ImmunizeDrive(drive.c_str()), uint32_t{ERROR_INVALID_DRIVE});
    // Sent over the same client as the two refused calls, so error 15 is shown to depend on the
    // drive.
    EXPECT_EQ(client.immunizer().GetDriveInfo(L"C:\\", &answer), 0u) << "a drive that exists is answered";
    EXPECT_EQ(agent.stop(), 0u);
}

TEST(AgentService, ACallHeldUntilTheAgentStopsIsAnError)
{
    const std::wstring held_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".held";
    // The process id in the name keeps test runs in one session apart. Manual reset keeps the
    // event set once it is signalled.
    const handle held(::CreateEventW(nullptr, TRUE, FALSE, held_name.c_str()));
    // An immunize answered {"data": {}} would be a success: the held one is not.
    agent agent(L"--hold immunize_drive --held-event " + held_name);
    ASSERT_TRUE(agent.ready());
    const immunizer_client client;
    ASSERT_TRUE(client.ready());

    // Starts as 0, the success value, so the last check passes only if the call really stored an
    // error.
    std::atomic<uint32_t> result{0};
    const handle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread request([&] {
        result = client.immunizer().ImmunizeDrive(L"C:\\");
        ::SetEvent(answered.get());
    });
    // Kept in a variable instead of asserted here: an ASSERT that returned before join() would
    // destroy a joinable std::thread, which ends the whole process.
    const bool was_held = ::WaitForSingleObject(held.get(), generous_ms) == WAIT_OBJECT_0;
    // Nothing else in the test releases the held call, so stopping the agent has to be what ends
    // it.
    EXPECT_EQ(agent.stop(), 0u);
    const bool ended = ::WaitForSingleObject(answered.get(), generous_ms) == WAIT_OBJECT_0;
    request.join();
    EXPECT_TRUE(was_held);
    ASSERT_TRUE(ended);
    EXPECT_NE(result.load(), 0u) << "the held call was not done";
}

TEST(AgentService, WritesRecordsUpToItsLogLevel)
{
    struct level_case {
        const wchar_t* level;
        bool info, trace;
    };
    for (const level_case& c :
         {level_case{L"warning", false, false}, level_case{L"info", true, false}, level_case{L"trace", true, true}}) {
        SCOPED_TRACE(testbed::utf8(c.level));
        agent agent(std::wstring(L"--log-level ") + c.level);  // the last --log-level counts
        ASSERT_TRUE(agent.ready());
        {
            // The inner scope closes the client before the agent is stopped and its log is read.
            const immunizer_client client;
            ASSERT_TRUE(client.ready());
            drive_info answer{};
            EXPECT_EQ(client.immunizer().GetDriveInfo(L"C:\\", &answer), 0u);
        }
        EXPECT_EQ(agent.stop(), 0u);
        const std::string log = agent.log();
        // Compared with the flag in both directions, so a record that the level should leave out
        // fails the test as much as a missing one. At "info" the first line must be there and the
        // trace line must not.
        EXPECT_EQ(contains(log, "] info message qzusbizproxy_impl::_OnGetDriveInfoHandler: Replied"), c.info) << log;
        EXPECT_EQ(contains(log, "] trace enter qzusbizproxy_impl::_OnGetDriveInfoHandler: "), c.trace) << log;
    }
}

}  // namespace
