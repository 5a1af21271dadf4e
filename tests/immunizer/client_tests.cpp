// The client object against the testbed bus, with a test program answering on
// the drive-action channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bus_peer.h"
#include "jurnix_capture.h"
#include "module_copies.h"
#include "module_object.h"
#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"
#include "record_checks.h"

namespace {

using namespace qz::testing;
using qz::testing::copy_folder;
using qz::testing::module_library;
namespace da = qz::immunizer::drive_actions;

// Exercises the module's client object through its interfaces against a testbed bus that can be
// scripted to fail and that records the calls made on it. The fixture connects the log capture,
// the bus and a peer program but leaves Init to the test, because several tests need the state
// before it. A request goes from GetDriveInfo or ImmunizeDrive over the bus to a
// channel_subscriber, whose lambda returns the reply's keys; the tests then compare the return
// code, drive_info, log record and bus calls. The last test works without the fixture, on its own
// folder of DLL copies.
constexpr wchar_t client_name[] = L"usb_immunizer_client";

using client_object = qz::testing::module_object<IUsbImmunizerClient, client_name, qz::IID_IUsbImmunizerClient>;

// The order of the members matters: peer_ is built from bus_, so bus_ has to be declared before
// it. Destruction runs in reverse, so client_ goes first, while the peer, the bus and the log
// capture still exist.
class ClientObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ready());
        ASSERT_TRUE(bus_.ready());
        ASSERT_TRUE(peer_.ready());
        // Taken once the peer is ready and before a test calls Init, so messages that are already
        // live at this point are not counted against the client.
        baseline_messages_ = bus_.live_messages();
    }
    // Runs after the test body's locals, such as a responder, have been destroyed. A message still
    // live beyond the baseline was therefore kept by something that outlasts the test body.
    void TearDown() override
    {
        // A test may already have called UnInit itself; the extra call is harmless because an
        // UnInit without a matching Init does nothing. One call undoes one Init, so a test that
        // initialises twice must undo the other itself.
        client_->UnInit();
        // Every path gives back each message it made or received.
        EXPECT_EQ(bus_.live_messages(), baseline_messages_);
    }

    uint32_t init() { return client_->Init(nullptr); }

    jurnix::capture log_;
    quoril_testbed::control bus_;
    bus_peer peer_{bus_};
    client_object client_;
    int64_t baseline_messages_ = 0;
};

// Init and UnInit are counted: two Inits create and configure the bus once, the first UnInit
// leaves it configured, and the second gives it back.
TEST_F(ClientObject, InitTwiceLoadsTheBusOnceAndTheLastUnInitGivesItBack)
{
    ASSERT_EQ(init(), 0u);
    ASSERT_EQ(init(), 0u);
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::Init", level::info, L"Object already initialized."));
    client_->UnInit();
    std::vector<std::string> calls = bus_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create quoril"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "configure explorer"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unconfigure explorer"), 0);

    client_->UnInit();
    // The list is a snapshot, so it has to be fetched again to show what the second UnInit did.
    calls = bus_.calls();
    const auto unconfigure = std::find(calls.begin(), calls.end(), "unconfigure explorer");
    ASSERT_NE(unconfigure, calls.end());
    // The search starts at the unconfigure entry, so it succeeds only if the bus is destroyed
    // after it was unconfigured.
    EXPECT_NE(std::find(unconfigure, calls.end(), "destroy quoril"), calls.end());

    client_->UnInit();  // without a matching Init: nothing
    // The snapshot dates from the second UnInit; a single bus call made by the third would make
    // the new list longer.
    EXPECT_EQ(bus_.calls().size(), calls.size());
}

// One step of Init that the bus refuses, with the error text _InitUnsafe must log for it. The name
// becomes the suffix of the generated test's name.
struct init_failure_case {
    const char* name;
    const char* refused;  // the bus's scripted refusal
    const wchar_t* record;
};

class ClientInitFailures : public ClientObject, public ::testing::WithParamInterface<init_failure_case> {};

TEST_P(ClientInitFailures, Give1201AndTheBusBack)
{
    const init_failure_case& row = GetParam();
    bus_.script(row.refused, 1);
    EXPECT_EQ(init(), 1201u);
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::_InitUnsafe", level::error, row.record));
    // The internal UnInit gave the configured bus back.
    const std::vector<std::string> calls = bus_.calls();
    // The test has not called UnInit at this point, so this one unconfigure and the destroy below
    // come from the failed Init itself.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unconfigure explorer"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy quoril"), 1);
    drive_info info{};
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 31u);
    // The script is not reset before this call, so the refusal set above has to be used up by the
    // first Init.
    EXPECT_EQ(init(), 0u) << "a failed Init leaves it ready for another";
}

// A missing endpoint and a missing channel are separate refusals but share one log text, so the
// record alone does not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    EachStep, ClientInitFailures,
    ::testing::Values(init_failure_case{"no_bus", "fail_get_bus", L"Failed to get bus"},
                      init_failure_case{"no_endpoint", "fail_get_endpoint", L"Failed to get channel"},
                      init_failure_case{"no_channel", "fail_get_channel", L"Failed to get channel"}),
    [](const ::testing::TestParamInfo<init_failure_case>& info) { return std::string(info.param.name); });

// In a user-side process whose host has no bus of its own, only the bus of the
// application the client configured is there.
TEST_F(ClientObject, TakesTheBusOfTheApplicationItConfigured)
{
    channel_subscriber responder(peer_, [](const message_view&) {
        return std::vector<key_value>{integer_key("error", 0), integer_key("removable", 1),
                                      integer_key("immunized", 1)};
    });
    ASSERT_TRUE(responder.ready());
    bus_.script("hide_process_bus", 1);
    ASSERT_EQ(init(), 0u);
    drive_info info{};
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 0u);
    EXPECT_TRUE(info.removable && info.immunized);
}

// Code 31 is expected in both states without a bus: before the first Init and after the UnInit
// that gave it back.
TEST_F(ClientObject, RequestsWithoutABusAreRefusedAsUnbuildable)
{
    drive_info info{};
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 31u);
    EXPECT_EQ(client_.drives()->ImmunizeDrive(L"E:\\"), 31u);
    ASSERT_EQ(init(), 0u);
    client_->UnInit();
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 31u);
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::GetDriveInfo", level::error, L"Can not acquire message"));
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::ImmunizeDrive", level::error, L"Can not acquire message"));
}

TEST_F(ClientObject, RequestCarriesTheEnvelopeAndThePathAsTheProxyReadsThem)
{
    channel_subscriber responder(peer_, [](const message_view&) {
        return std::vector<key_value>{integer_key("error", 0), integer_key("removable", 1),
                                      integer_key("immunized", 0)};
    });
    ASSERT_TRUE(responder.ready());
    ASSERT_EQ(init(), 0u);
    // Starts as the opposite of the reply, so both flags must really be written for the checks
    // below to pass.
    drive_info info{false, true};
    ASSERT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 0u);
    EXPECT_TRUE(info.removable);
    EXPECT_FALSE(info.immunized);
    // The same lambda answers this request too; its removable and immunized keys are surplus here,
    // since ImmunizeDrive needs only the error key.
    ASSERT_EQ(client_.drives()->ImmunizeDrive(L"F:\\"), 0u);

    const std::vector<message_view> requests = responder.received();
    // Must stop the test on a mismatch, because the lines below index both entries. Each call
    // waits for its reply before the next is made, so the entries stand in the order of the calls.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].module, "usb_immunizer");
    EXPECT_EQ(requests[0].method, "get_drive_info");
    EXPECT_EQ(requests[0].version, 1);
    EXPECT_EQ(requests[0].path, L"E:\\");
    EXPECT_EQ(requests[1].method, "immunize_drive");
    EXPECT_EQ(requests[1].path, L"F:\\");
    EXPECT_TRUE(
        wrote(log_, L"qzusbizclient_impl::GetDriveInfo", level::info, L"Drive: E:\\ removable: 1 immunized: 0"));
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::ImmunizeDrive", level::info, L"Drive: F:\\ immunize ret: 0"));
}

TEST_F(ClientObject, ReadsAndReleasesTheReplyBeforeItReleasesTheRequest)
{
    // The reply may be the bus's answer slot of the request: it goes first.
    channel_subscriber responder(peer_, [](const message_view&) {
        return std::vector<key_value>{integer_key("error", 0), integer_key("removable", 1),
                                      integer_key("immunized", 0)};
    });
    ASSERT_TRUE(responder.ready());
    ASSERT_EQ(init(), 0u);
    // Drops what Init recorded, so the searches below look at this request's calls only.
    bus_.clear();
    drive_info info{};
    ASSERT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 0u);
    // The last releases on this thread are the client's own, whenever the bus lets go of its references.
    const std::string mine = " on thread " + std::to_string(::GetCurrentThreadId());
    const std::vector<std::string> calls = bus_.calls();
    // Gives the one-based position of the last matching call, or -1 if there is none. With five
    // calls and the last match at index 3, rend minus found is 4. Matches start at 1, so -1 cannot
    // be mistaken for one.
    const auto last = [&](const std::string& line) {
        const auto found = std::find(calls.rbegin(), calls.rend(), line);
        return found == calls.rend() ? -1 : static_cast<int>(calls.rend() - found);
    };
    const int reply = last("release message" + mine);
    const int request = last("release request get_drive_info" + mine);
    ASSERT_NE(reply, -1) << "the reply was not given back";
    ASSERT_NE(request, -1) << "the request was not given back";
    EXPECT_LT(reply, request) << "the request went before its reply";
}

// One form of reply and what both requests must make of it. The results are kept apart because
// GetDriveInfo needs keys that ImmunizeDrive does not.
struct reply_case {
    const char* name;
    // An empty optional makes the responder give no reply, which differs from an empty vector, a
    // reply without keys.
    std::optional<std::vector<key_value>> reply;  // none: no reply at all
    uint32_t drive_info_result;
    uint32_t immunize_result;
    level record_level;
    const wchar_t* record;  // written by GetDriveInfo
};

class ClientReplies : public ClientObject, public ::testing::WithParamInterface<reply_case> {};

TEST_P(ClientReplies, BecomeResultsAndTouchTheDriveInfoOnlyOnSuccess)
{
    const reply_case& row = GetParam();
    channel_subscriber responder(peer_, [&](const message_view&) { return row.reply; });
    ASSERT_EQ(init(), 0u);
    // Both flags start true, so a failing reply that carries zeros, as in passed_through_code,
    // would show if it were copied before the error was checked.
    drive_info info{true, true};
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), row.drive_info_result);
    if (row.drive_info_result != 0) {
        EXPECT_TRUE(info.removable && info.immunized) << "drive_info written on failure";
    }
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::GetDriveInfo", row.record_level, row.record));
    EXPECT_EQ(client_.drives()->ImmunizeDrive(L"E:\\"), row.immunize_result);
}

// The error key is judged first: not_connected carries nothing else and still gives 2250, not 595.
// It must be an integer, so the string "0" counts as missing. A negative code keeps its low 32
// bits, so -2 is returned as 0xFFFFFFFE while the log shows -2. With error 0 but no immunized key,
// GetDriveInfo gives 595 and ImmunizeDrive still succeeds.
INSTANTIATE_TEST_SUITE_P(
    AllForms, ClientReplies,
    ::testing::Values(reply_case{"success",
                                 std::vector<key_value>{integer_key("error", 0), integer_key("removable", 0),
                                                        integer_key("immunized", 1)},
                                 0, 0, level::info, L"Drive: E:\\ removable: 0 immunized: 1"},
                      reply_case{"passed_through_code",
                                 std::vector<key_value>{integer_key("error", 5), integer_key("removable", 0),
                                                        integer_key("immunized", 0)},
                                 5, 5, level::warning, L"reply has error code: 5"},
                      reply_case{"not_connected", std::vector<key_value>{integer_key("error", 2250)}, 2250, 2250,
                                 level::warning, L"reply has error code: 2250"},
                      reply_case{"negative_code_low_bits", std::vector<key_value>{integer_key("error", -2)},
                                 0xFFFFFFFEu, 0xFFFFFFFEu, level::warning, L"reply has error code: -2"},
                      reply_case{"error_missing",
                                 std::vector<key_value>{integer_key("removable", 1), integer_key("immunized", 1)}, 595,
                                 595, level::error, L"reply missing error key"},
                      reply_case{"error_as_string",
                                 std::vector<key_value>{string_key("error", "0"), integer_key("removable", 1),
                                                        integer_key("immunized", 1)},
                                 595, 595, level::error, L"reply missing error key"},
                      reply_case{"immunized_missing",
                                 std::vector<key_value>{integer_key("error", 0), integer_key("removable", 1)}, 595, 0,
                                 level::error, L"reply missing keys"},
                      reply_case{"no_reply", std::nullopt, 1236, 1236, level::error, L"Failed to get drive info"}),
    [](const ::testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

TEST_F(ClientObject, ArgumentsAndBusFailuresHaveTheirCodes)
{
    channel_subscriber responder(peer_, [](const message_view&) {
        return std::vector<key_value>{integer_key("error", 0), integer_key("removable", 1),
                                      integer_key("immunized", 1)};
    });
    ASSERT_EQ(init(), 0u);
    drive_info info{};
    EXPECT_EQ(client_.drives()->GetDriveInfo(nullptr, &info), 87u);
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", nullptr), 87u);
    EXPECT_EQ(client_.drives()->ImmunizeDrive(nullptr), 87u);

    // Refuses one message only: it is never reset, and the ImmunizeDrive below already gets as far
    // as sending.
    bus_.script("fail_create_message", 1);
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 31u);

    // The bus's own status 5 is not passed on; a failed send becomes 1236. Unlike the refusal
    // above, this setting stays until it is put back to 0.
    bus_.script("send_status", 5);
    EXPECT_EQ(client_.drives()->ImmunizeDrive(L"E:\\"), 1236u);
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::ImmunizeDrive", level::error, L"Failed to get drive info"));
    bus_.script("send_status", 0);

    // Here the send succeeds but hands back no message, which gives 595 instead of the 1236 of a
    // failed send. It stays on for both calls.
    bus_.script("send_without_reply", 1);
    EXPECT_EQ(client_.drives()->GetDriveInfo(L"E:\\", &info), 595u);
    EXPECT_EQ(client_.drives()->ImmunizeDrive(L"E:\\"), 595u);
    EXPECT_TRUE(wrote(log_, L"qzusbizclient_impl::GetDriveInfo", level::error, L"msgReply is null"));
    bus_.script("send_without_reply", 0);
    // No call in this test may reach the subscriber: the arguments, the message creation or the
    // scripted send stop each one earlier.
    EXPECT_TRUE(responder.received().empty());
}

TEST_F(ClientObject, ConcurrentRequestsEachGetTheirOwnReply)
{
    // The answer depends on the drive: removable for even letters, immunized for odd ones.
    channel_subscriber responder(peer_, [](const message_view& request) {
        // For drive A the difference is 0, so even is 1; for B it is 1, so even is 0. The checks
        // before it keep a missing or empty path from being read and yield 0.
        const int64_t even = request.path && !request.path->empty() && ((*request.path)[0] - L'A') % 2 == 0;
        return std::vector<key_value>{integer_key("error", 0), integer_key("removable", even),
                                      integer_key("immunized", !even)};
    });
    ASSERT_EQ(init(), 0u);
    constexpr int callers = 8;
    constexpr int rounds = 10;
    // Sized before the threads start, and each thread writes only its own element, so the counts
    // need no lock. They are read after the joins.
    std::vector<int> mismatches(callers, 0);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        // The caller number is captured by value because the loop goes on changing it while the
        // threads run; what is captured by reference outlives the joins.
        threads.emplace_back([&, caller] {
            const wchar_t drive[] = {static_cast<wchar_t>(L'A' + caller), L':', L'\\', 0};
            for (int round = 0; round < rounds; ++round) {
                drive_info info{};
                const bool even = caller % 2 == 0;
                // A failed call counts as a mismatch too. If caller 0 (drive A) got the reply
                // meant for drive B, removable would be 0 and immunized 1, and both comparisons
                // would catch it.
                if (client_.drives()->GetDriveInfo(drive, &info) != 0 || info.removable != even ||
                    info.immunized == even)
                    ++mismatches[caller];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int caller = 0; caller < callers; ++caller) EXPECT_EQ(mismatches[caller], 0) << "caller " << caller;
    // Eight callers with ten rounds make exactly 80 requests, so none was lost and none was sent
    // twice.
    EXPECT_EQ(responder.received().size(), static_cast<size_t>(callers * rounds));
}

// Does without the fixture, whose bus would already be loaded in the process. The folder starts
// with only the module and its log library, so Init fails at configuring the bus, before the steps
// that ClientInitFailures refuses.
TEST(ClientObjectAlone, WithoutTheBusLibraryBesideItInitFailsAndLaterTriesAgain)
{
    // Declared outside the inner block so that it outlives the client, the capture and the module;
    // Windows does not let the file of a loaded DLL be deleted.
    copy_folder folder({L"qzusbizcomm.dll", L"jurnix.dll"});
    ASSERT_TRUE(folder.ready());
    {
        module_library module(folder.path(L"qzusbizcomm.dll"));
        ASSERT_TRUE(module.ready());
        // Uses the jurnix.dll copy in this folder, the one beside the module under test.
        jurnix::capture log(folder.path(L"jurnix.dll").c_str());
        ASSERT_TRUE(log.ready());
        // Created after the module and so destroyed before it, while the object's code is still
        // loaded.
        const qz::testing::library_object client = module.create(client_name);
        ASSERT_TRUE(client);

        EXPECT_EQ(client->Init(nullptr), 1201u);
        EXPECT_TRUE(wrote(log, L"qzusbizclient_impl::_InitUnsafe", level::error, L"Failed to configure bus"));
        // The interface can be fetched although Init failed, and requests through it then give 31,
        // as they do before a first Init.
        auto* const drives = static_cast<IUsbImmunizer*>(client->GetInterface(&qz::IID_IUsbImmunizer));
        drive_info info{};
        EXPECT_EQ(drives->GetDriveInfo(L"E:\\", &info), 31u) << "a failed Init leaves no bus behind";

        // The library arrives: the next Init starts from the beginning and succeeds.
        ASSERT_TRUE(folder.add(L"quoril.dll"));
        ASSERT_TRUE(folder.add(L"kelvaro.dll"));
        // The same object is used again, so the earlier failure to find the library must not be
        // remembered.
        EXPECT_EQ(client->Init(nullptr), 0u);
        client->UnInit();
    }
}

}  // namespace
