// The proxy object between the testbed bus and the testbed module service:
// dispatch, the handlers' replies, event posts, and its lifetime under traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_peer.h"
#include "jurnix_capture.h"
#include "module_object.h"
#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"
#include "record_checks.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

// The testbed bus reports each call it takes to the host executable (for the
// proxy delivery tests as well).
namespace {
// Manual-reset, so a signal stays up until it is cleared: a test that starts waiting after the bus
// has already reported the unsubscription still passes. It also stays set from earlier tests,
// which is why send_held_request resets it before the step under test.
HANDLE unsubscribe_seen = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}
// Defined outside the unnamed namespace to give it external linkage, so another source file of
// this executable can declare and wait on it. Code in this file only sets it.
HANDLE qz_testing_delivery_held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
// Exported from the executable with C linkage, so that the bus can find it by its plain name. It
// only sets events and holds no lock, so it can be called while a test thread is blocked waiting
// for one of them.
extern "C" __declspec(dllexport) void quoril_testbed_observe(const char* line)
{
    const std::string_view call(line);
    // A prefix test, because the line goes on with details of the call after the space. The other
    // report is compared as a whole line.
    if (call.starts_with("unsubscribe ")) ::SetEvent(unsubscribe_seen);
    if (call == "held before handler") ::SetEvent(qz_testing_delivery_held);
}

namespace {

using namespace qz::testing;

constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
constexpr wchar_t dispatch[] = L"qzusbizproxy_impl::_OnMessageReceived";
constexpr uint32_t no_reply = 1460;  // the testbed bus: every delivery ended without a reply

using proxy_object = qz::testing::module_object<IUsbImmunizerProxy, proxy_name, qz::IID_IUsbImmunizerProxy>;

// The two flags differ on purpose: a handler that swapped them, or filled both from one, would
// give a reply the tests tell apart.
constexpr char drive_data[] = R"({"data":{"removable":true,"immunized":false}})";
// The path has to be a wide string key. RequestsWithoutPathGetNoReply sends the same path as a
// narrow string and gets no answer.
const std::vector<key_value> e_drive{wstring_key("path", L"E:\\")};

// Gives each test a created but uninitialised proxy, a peer to send requests to it through the
// bus, and the module service's testbed. TearDown doubles as a leak check: messages, module client
// instances and responses must be back where they started.
class ProxyObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorva_testbed_reset();
        ASSERT_TRUE(log_.ready());
        ASSERT_TRUE(bus_.ready());
        ASSERT_TRUE(peer_.ready());
        // Taken once the peer is ready, so that TearDown's comparison covers just the messages
        // made during the test and not those the fixture itself may hold.
        baseline_messages_ = bus_.live_messages();
    }
    void TearDown() override
    {
        // Runs before the counters are read, since an initialised proxy still owns a module client
        // instance. Some tests have called UnInit already, so a second call must do no harm. A
        // test that destroys the proxy has to create it again, or there is no object here to call.
        proxy_->UnInit();
        EXPECT_EQ(bus_.live_messages(), baseline_messages_);
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
        EXPECT_EQ(zorva_testbed_counter("responses"), 0);
        EXPECT_EQ(zorva_testbed_counter("destroyed_busy"), 0) << "a module client went while a call of it ran";
        zorva_testbed_reset();
    }

    // Init, and the module connected.
    void init()
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(proxy_->Init(&serv_main_), 0u);
        // The module connects after Init has returned. A request handled before that is answered
        // with error 2250, so tests that expect a module result have to wait here first.
        ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    }

    // Sends from the calling thread and returns once the bus has a result. An unexpected status is
    // recorded as a failure without ending the test. An unanswered request gives an empty view,
    // whose "error" has no value.
    message_view send(const std::vector<key_value>& keys, uint32_t expected_status = 0)
    {
        bus_message reply;
        EXPECT_EQ(peer_.send(keys, reply), expected_status);
        return reply ? message_view::of(reply.get()) : message_view{};
    }
    using bus_message = qz::bus::message_ref;

    // A "get_drive_info" request from a thread of its own, whose module call is
    // held (until zorva_testbed_release_held) when this returns.
    std::thread send_held_request(message_view& reply)
    {
        // The last argument, 1, asks for the call to be held; the other tests pass 0 and get the
        // answer at once.
        EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 1), 1);
        // The thread writes through the caller's reference: the view must outlive the thread and
        // may be read only after the join.
        std::thread requester([this, &reply] { reply = send(bus_peer::request("get_drive_info", e_drive)); });
        // Without this wait the caller's next step could run before the handler has reached the
        // module, and the test would no longer show what happens to a running call.
        EXPECT_EQ(zorva_testbed_wait_held(1, generous_ms), 1);
        ::ResetEvent(unsubscribe_seen);
        // The caller has to release the held call and then join. Joining first would wait for a
        // call that nobody lets go, and destroying a joinable std::thread ends the process.
        return requester;
    }

    // The order of these members matters. The peer is built from the bus control, and the proxy,
    // which receives a pointer to serv_main_ in Init, is declared after it and so is destroyed
    // first.
    jurnix::capture log_;
    quoril_testbed::control bus_;
    bus_peer peer_{bus_};
    zorva_testbed::host_serv_main serv_main_;
    proxy_object proxy_;
    int64_t baseline_messages_ = 0;
};

// One request and what the dispatch makes of it. The "answered" flag stands for two things at
// once, a reply to the peer and exactly one module call, because no row expects one without the
// other.
struct dispatch_case {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<key_value> keys;
    bool answered;
    level record_level;
    const wchar_t* record;  // the dispatch's message record, if any
};

class ProxyDispatch : public ProxyObject, public ::testing::WithParamInterface<dispatch_case> {};

// The rows pin down the tests made before a handler is chosen. The version must be the integer 1,
// otherwise a warning is written and the method is not traced. The method must be a non-empty
// narrow string, otherwise nothing is written. A method without a handler is traced and then
// dropped.
TEST_P(ProxyDispatch, TestsVersionAndMethodBeforeAnyHandler)
{
    const dispatch_case& row = GetParam();
    init();
    // Scripted for the rejected rows too: if one of them slipped through to the handler, it would
    // get a good answer and show up in both the reply and the call counter.
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 0), 1);
    const message_view reply = send(row.keys, row.answered ? 0 : no_reply);
    EXPECT_EQ(reply.error.has_value(), row.answered);
    EXPECT_EQ(zorva_testbed_counter("calls"), row.answered ? 1 : 0);

    const std::vector<logged> records = messages_of(log_, dispatch);
    if (row.record) {
        // Compares the whole list, so an additional record from the dispatch fails the test as
        // much as a missing one.
        EXPECT_EQ(records, (std::vector<logged>{{row.record_level, row.record}}));
    } else {
        EXPECT_TRUE(records.empty());
    }
    // The registered function and the member each trace the delivery.
    int entries = 0;
    // The comparison adds 1 for a function trace and 0 for other records. Init delivers nothing to
    // this function, so the single request accounts for both entries.
    for (const jurnix::record& record : log_.records_of(dispatch)) entries += record.kind == 1;
    EXPECT_EQ(entries, 2);
}

// Neighbouring rows differ in one detail. "version_as_string" holds "1" and is refused like a
// missing version; "upper_case_method" shows that names are matched by case; "post_name" shows
// that the name of an event post is not a request; "other_module_accepted" shows that the "module"
// key does not decide.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyDispatch,
    ::testing::Values(dispatch_case{"version_0",
                                    {string_key("method", "get_drive_info"), integer_key("version", 0), e_drive[0]},
                                    false,
                                    level::warning,
                                    L"message version mismatch!"},
                      dispatch_case{"version_2",
                                    {string_key("method", "get_drive_info"), integer_key("version", 2), e_drive[0]},
                                    false,
                                    level::warning,
                                    L"message version mismatch!"},
                      dispatch_case{"version_missing",
                                    {string_key("method", "get_drive_info"), e_drive[0]},
                                    false,
                                    level::warning,
                                    L"message version mismatch!"},
                      dispatch_case{"version_as_string",
                                    {string_key("method", "get_drive_info"), string_key("version", "1"), e_drive[0]},
                                    false,
                                    level::warning,
                                    L"message version mismatch!"},
                      dispatch_case{"no_method", {integer_key("version", 1), e_drive[0]}, false, level::info, nullptr},
                      dispatch_case{"empty_method",
                                    {string_key("method", ""), integer_key("version", 1), e_drive[0]},
                                    false,
                                    level::info,
                                    nullptr},
                      dispatch_case{"method_as_wstring",
                                    {wstring_key("method", L"get_drive_info"), integer_key("version", 1), e_drive[0]},
                                    false,
                                    level::info,
                                    nullptr},
                      dispatch_case{"upper_case_method",
                                    {string_key("method", "GET_DRIVE_INFO"), integer_key("version", 1), e_drive[0]},
                                    false,
                                    level::trace,
                                    L"message method: GET_DRIVE_INFO"},
                      dispatch_case{"post_name",
                                    {string_key("method", "drive_immunized"), integer_key("version", 1), e_drive[0]},
                                    false,
                                    level::trace,
                                    L"message method: drive_immunized"},
                      dispatch_case{"other_module_accepted",
                                    {string_key("module", "other"), string_key("method", "get_drive_info"),
                                     integer_key("version", 1), e_drive[0]},
                                    true,
                                    level::trace,
                                    L"message method: get_drive_info"}),
    [](const ::testing::TestParamInfo<dispatch_case>& info) { return std::string(info.param.name); });

// One request method with the module's scripted answer, the reply the peer must see and the
// records the handler must write.
struct handler_case {
    const char* name;
    const char* method;
    std::vector<key_value> payload;
    const char* response;  // scripted answer of the module method; null: no module call
    // An empty optional means that the key must be absent from the reply, which is not the same as
    // 0. Booleans travel as integers: drive_data's true and false are expected as removable 1 and
    // immunized 0.
    std::optional<int64_t> error, removable, immunized, enabled;
    const wchar_t* handler;
    const wchar_t* replied;
    // Null only skips the check; it does not assert that no such record was written.
    const wchar_t* client_error;  // "zorva client error: " record, if any
    const wchar_t* no_reply;      // written when no reply message can be made
};

class ProxyHandlers : public ProxyObject, public ::testing::WithParamInterface<handler_case> {};

// Each row runs twice on the same proxy object, with UnInit and Init in between: once with the
// reply delivered, and once with the bus refusing to make the reply message.
TEST_P(ProxyHandlers, ReplyWithTheModuleResult)
{
    const handler_case& row = GetParam();
    init();
    // A row without a response scripts nothing, since its handler is expected to answer by itself.
    if (row.response) {
        EXPECT_EQ(zorva_testbed_script(row.method, 0, row.response, 0), 1);
    }
    const message_view reply = send(bus_peer::request(row.method, row.payload));
    // Compared as signed 64-bit values, so the module's code -5 must reach the peer as -5 and not
    // as a large positive number.
    EXPECT_EQ(reply.error, row.error);
    EXPECT_EQ(reply.removable, row.removable);
    EXPECT_EQ(reply.immunized, row.immunized);
    EXPECT_EQ(reply.enabled, row.enabled);
    EXPECT_FALSE(reply.method.has_value()) << "a reply carries no envelope";
    proxy_->UnInit();  // the handler writes its last record after replying: wait for it to end
    EXPECT_TRUE(wrote(log_, row.handler, level::info, row.replied));
    if (row.client_error) {
        EXPECT_TRUE(wrote(log_, row.handler, level::error, row.client_error));
    }

    // Without a reply message the request goes unanswered, with the handler's record.
    init();
    if (row.response) {
        EXPECT_EQ(zorva_testbed_script(row.method, 0, row.response, 0), 1);
    }
    // Made before the refusal is scripted, because the request is a bus message as well: created
    // afterwards, it would itself meet the refusal meant for the reply.
    const bus_message request = peer_.create(bus_peer::request(row.method, row.payload));
    bus_.script("fail_create_message", 1);  // the reply's
    bus_message unanswered;
    EXPECT_EQ(peer_.send(request, unanswered), no_reply);
    // Ends the subscription and waits for the handler, so that its record is in the log before the
    // next line looks for it.
    proxy_->UnInit();
    EXPECT_TRUE(wrote(log_, row.handler, level::error, row.no_reply));
}

// The "drive_info_answer_incomplete" row has "removable" but no "immunized": the reply holds error
// 13 and neither flag, so half an answer is not passed on. "disable_autorun" is answered with 87
// although no module answer is scripted.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHandlers,
    ::testing::Values(handler_case{"drive_info", "get_drive_info", e_drive, drive_data, 0, 1, 0, std::nullopt,
                                   L"qzusbizproxy_impl::_OnGetDriveInfoHandler", L"Replied to message get_drive_info",
                                   nullptr, L"Can not acquire reply: get_drive_info"},
                      handler_case{"drive_info_negative_code", "get_drive_info", e_drive,
                                   R"({"error":{"code":-5,"message":"no"}})", -5, std::nullopt, std::nullopt,
                                   std::nullopt, L"qzusbizproxy_impl::_OnGetDriveInfoHandler",
                                   L"Replied to message get_drive_info", L"zorva client error: -5",
                                   L"Can not acquire reply: get_drive_info"},
                      handler_case{"drive_info_answer_incomplete", "get_drive_info", e_drive,
                                   R"({"data":{"removable":true}})", 13, std::nullopt, std::nullopt, std::nullopt,
                                   L"qzusbizproxy_impl::_OnGetDriveInfoHandler", L"Replied to message get_drive_info",
                                   L"zorva client error: 13", L"Can not acquire reply: get_drive_info"},
                      handler_case{"immunize", "immunize_drive", e_drive, R"({"data":{}})", 0, std::nullopt,
                                   std::nullopt, std::nullopt, L"qzusbizproxy_impl::_OnImmunizeDriveHandler",
                                   L"Replied to message immunize_drive", nullptr,
                                   L"Can not acquire reply: immunize_drive"},
                      handler_case{"autorun_info",
                                   "get_autorun_feature_info",
                                   {},
                                   R"({"data":{"enabled":true}})",
                                   0,
                                   std::nullopt,
                                   std::nullopt,
                                   1,
                                   L"qzusbizproxy_impl::_OnGetAutorunFeatureInfoHandler",
                                   L"Replied to message get_autorun_feature_info",
                                   nullptr,
                                   L"Can not acquire reply: get_autorun_feature_info"},
                      handler_case{"disable_autorun",
                                   "disable_autorun_feature",
                                   {},
                                   nullptr,
                                   87,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   L"qzusbizproxy_impl::_OnDisableAutorunFeatureHandler",
                                   L"Replied to message disable_autorun_feature",
                                   L"zorva client error: 87",
                                   L"Can not acquire reply: disable_autorun_feature"}),
    [](const ::testing::TestParamInfo<handler_case>& info) { return std::string(info.param.name); });

constexpr wchar_t client_name[] = L"usb_immunizer_client";
using client_object = qz::testing::module_object<IUsbImmunizerClient, client_name, qz::IID_IUsbImmunizerClient>;

// Records that users read in their logs, each on the path that writes it: the
// whole list of message records of each function named.
TEST_F(ProxyObject, WritesTheRecordsOfEachPath)
{
    using records = std::vector<std::pair<std::wstring, std::vector<logged>>>;
    // A step to take and, for each function named, the complete list of message records it must
    // write during that step.
    struct path {
        const char* name;
        std::function<void()> take;
        records expected;
    };
    // Five ids, of which each object is expected to log four: the proxy writes nothing when asked
    // for the client's interface, and the client nothing when asked for the proxy's.
    const qz::interface_id* const asked[] = {&qz::IID_IQzBaseInterface, &qz::IID_IServPlugin,
                                             &qz::IID_IUsbImmunizerClient, &qz::IID_IUsbImmunizerProxy,
                                             &qz::IID_IUsbImmunizer};
    const auto ask_each = [&](IQzBaseInterface* object) {
        for (const qz::interface_id* iid : asked) object->GetInterface(iid);
    };
    // Connecting and disconnecting are both recorded by this one function, so two of the paths
    // look at the same name.
    const std::wstring connection = L"zorva::module_specific_zorva_client::set_module_connected";
    const client_object client;  // made before: its creation asks for interfaces too
    // The paths run in this order on the same objects. The last one depends on the one before it:
    // a module can be suspended only after Init has connected it.
    const path paths[] = {
        {"the proxy asked for every interface",
         [&] { ask_each(proxy_.get()); },
         {{L"qzusbizproxy_impl::GetInterface",
           {{level::info, L"IQzBaseInterface"},
            {level::info, L"IServPlugin"},
            {level::info, L"IUsbImmunizerProxy"},
            {level::info, L"IUsbImmunizer"}}}}},
        {"the client asked for every interface",
         [&] { ask_each(client.get()); },
         {{L"qzusbizclient_impl::GetInterface",
           {{level::info, L"IQzBaseInterface"},
            {level::info, L"IServPlugin"},
            {level::info, L"IUsbImmunizerClient"},
            {level::info, L"IUsbImmunizer"}}}}},
        {"Init, the module connected",
         [&] { init(); },
         {{connection, {{level::info, L"[zorva][usb_immunizer][connected]"}}}}},
        {"the module suspended by the service",
         [&] {
             // An event of the service, not of the module: the modules concerned are listed in its
             // data, and the proxy's module has to be among them for the record to be written.
             zorva_testbed_raise_event("zorva.modules_connection_suspended",
                                       R"({"data":{"modules":["usb_immunizer"]}})");
             // Waits until the event has been handled, so that its record exists when the loop
             // compares. A failure here leaves only the lambda.
             ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
         },
         {{connection, {{level::info, L"[zorva][usb_immunizer][disconnected]"}}}}},
    };
    for (const path& p : paths) {
        SCOPED_TRACE(p.name);
        // Drops what earlier paths wrote, since the comparison below takes in all records of a
        // function and not just the latest.
        log_.clear();
        p.take();
        for (const auto& [function, written] : p.expected) EXPECT_EQ(messages_of(log_, function), written);
    }
}

// A missing connection does not make Init fail, and requests are still answered: the peer learns
// of the state from the error code in the reply.
TEST_F(ProxyObject, NotConnectedRepliesHoldOnlyTheError)
{
    zorva_testbed_offer_connection(0);
    ASSERT_EQ(proxy_->Init(&serv_main_), 0u);
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    const message_view reply = send(bus_peer::request("get_drive_info", e_drive));
    EXPECT_EQ(reply.error, 2250);
    // The flags must be left out and not sent as 0, which a requester could take for the real
    // state of the drive.
    EXPECT_FALSE(reply.removable.has_value());
    EXPECT_FALSE(reply.immunized.has_value());
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnGetDriveInfoHandler", level::error, L"zorva client error: 2250"));
}

// Unlike a failing module call, which is answered with an error code, a request whose path is
// missing or of the wrong type ends without a reply. The second request does carry a path, but as
// a narrow string.
TEST_F(ProxyObject, RequestsWithoutPathGetNoReply)
{
    init();
    send(bus_peer::request("get_drive_info"), no_reply);
    send(bus_peer::request("immunize_drive", {string_key("path", "E:\\")}), no_reply);
    // No UnInit is needed before reading the log: the bus gives this status only when the
    // deliveries have ended, so the handlers have written their records.
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnGetDriveInfoHandler", level::error, L"get_drive_info missing key"));
    EXPECT_TRUE(
        wrote(log_, L"qzusbizproxy_impl::_OnImmunizeDriveHandler", level::error, L"immunize_drive missing key"));
    // The path is tested before the module is asked.
    EXPECT_EQ(zorva_testbed_counter("calls"), 0);
}

TEST_F(ProxyObject, ModuleEventsArePostedOnTheChannel)
{
    // Subscribed before Init and before the events are raised, so that no post can be missed.
    channel_subscriber watcher(peer_, nullptr);
    ASSERT_TRUE(watcher.ready());
    init();
    // Inside the raw string the doubled backslash is JSON's escape, and in the wide literal
    // checked below it is that of C++. Both stand for the same three characters, a drive letter, a
    // colon and one backslash.
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
    zorva_testbed_raise_event("usb_immunizer.autorun_feature_disabled", R"({"data":{}})");
    // Fatal on purpose: the lines below index the first two posts without testing the size.
    ASSERT_TRUE(watcher.wait_for(2));
    std::vector<message_view> posts = watcher.received();
    // The bus delivers on several threads: posts may arrive in either order.
    if (posts[0].method != "drive_immunized") std::swap(posts[0], posts[1]);
    EXPECT_EQ(posts[0].module, "usb_immunizer");
    EXPECT_EQ(posts[0].method, "drive_immunized");
    EXPECT_EQ(posts[0].version, 1);
    EXPECT_EQ(posts[0].path, L"E:\\");
    EXPECT_EQ(posts[1].module, "usb_immunizer");
    EXPECT_EQ(posts[1].method, "autorun_feature_disabled");
    // The second event carries no path, so its post must not have the key at all.
    EXPECT_FALSE(posts[1].path.has_value());
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);  // each event's record follows its post
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::on_drive_immunized", level::info, L"Posted message drive_immunized"));
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::on_autorun_feature_disabled", level::info,
                      L"Posted message autorun_feature_disabled"));
}

// One module event, one refusal by the bus and the single record that must come of it.
struct post_failure_case {
    const char* name;
    const char* event;
    const char* data;
    const char* refusal;  // the bus's script and its value
    // What it means depends on the script: 1 switches "fail_create_message" on, while for
    // "post_status" it is the status that posting returns, so 7 must reappear in the record as
    // "error: 7".
    int64_t value;
    const wchar_t* function;
    const wchar_t* record;
};

class ProxyPostFailures : public ProxyObject, public ::testing::WithParamInterface<post_failure_case> {};

TEST_P(ProxyPostFailures, AreWrittenAtTheErrorLevel)
{
    const post_failure_case& row = GetParam();
    init();
    // Set after Init, so that the proxy is fully subscribed and connected and the refusal meets
    // only the event's post.
    bus_.script(row.refusal, row.value);
    zorva_testbed_raise_event(row.event, row.data);
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    // Withdrawn before the checks, so that the refusal does not outlast the event it was meant
    // for.
    bus_.script(row.refusal, 0);
    // The whole list is compared, which also rules out a "Posted message" record next to the
    // error.
    EXPECT_EQ(messages_of(log_, row.function), (std::vector<logged>{{level::error, row.record}}));
}

INSTANTIATE_TEST_SUITE_P(
    BothEvents, ProxyPostFailures,
    ::testing::Values(
        post_failure_case{"drive_no_message", "usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})",
                          "fail_create_message", 1, L"qzusbizproxy_impl::on_drive_immunized",
                          L"Can not acquire message: drive_immunized"},
        post_failure_case{"drive_post_refused", "usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})",
                          "post_status", 7, L"qzusbizproxy_impl::on_drive_immunized",
                          L"Post message drive_immunized error: 7"},
        post_failure_case{"autorun_no_message", "usb_immunizer.autorun_feature_disabled", R"({"data":{}})",
                          "fail_create_message", 1, L"qzusbizproxy_impl::on_autorun_feature_disabled",
                          L"Can not acquire message: autorun_feature_disabled"},
        post_failure_case{"autorun_post_refused", "usb_immunizer.autorun_feature_disabled", R"({"data":{}})",
                          "post_status", 7, L"qzusbizproxy_impl::on_autorun_feature_disabled",
                          L"Post message autorun_feature_disabled error: 7"}),
    [](const ::testing::TestParamInfo<post_failure_case>& info) { return std::string(info.param.name); });

// One way for Init to fail. Each row sets just one of the three causes: no host object, a refusing
// locator or a refusing bus.
struct proxy_init_case {
    const char* name;
    bool without_serv_main;
    int32_t locator_refusal;  // 0: the plug-in is found
    const char* bus_refusal;  // the bus's script, or null
    uint32_t code;
    level at;
    const wchar_t* record;
};

class ProxyInitFailures : public ProxyObject, public ::testing::WithParamInterface<proxy_init_case> {};

// First Init fails at the row's step and must leave nothing behind; then the cause is removed and
// the same object must initialise and serve a request.
TEST_P(ProxyInitFailures, LeaveItUninitialisedAndReadyForAnother)
{
    const proxy_init_case& row = GetParam();
    if (row.locator_refusal) serv_main_.locator().refuse_with(row.locator_refusal);
    if (row.bus_refusal) bus_.script(row.bus_refusal, 1);
    EXPECT_EQ(proxy_->Init(row.without_serv_main ? nullptr : &serv_main_), row.code);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::Init", row.at, row.record));
    // UnInit ran: no module-service instance, the plug-in given back, nothing subscribed.
    EXPECT_EQ(zorva_testbed_counter("instances"), 0);
    EXPECT_EQ(serv_main_.locator().held(), 0);
    // A subscription left over from the failed Init would deliver this request to the proxy, and
    // the bus or the records would show it.
    send(bus_peer::request("get_drive_info", e_drive), no_reply);

    if (row.locator_refusal) serv_main_.locator().refuse_with(0);
    if (row.bus_refusal) bus_.script(row.bus_refusal, 0);
    // Runs on the object that has just failed, without creating a new one.
    init();
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 0), 1);
    EXPECT_EQ(send(bus_peer::request("get_drive_info", e_drive)).error, 0);
}

// The rows follow the steps of Init. The locator's own code, 126, is passed on unchanged, whereas
// every refusal by the bus is returned as 1168. A missing endpoint and a missing channel share one
// record, and a refused subscription is written as a warning.
INSTANTIATE_TEST_SUITE_P(
    EachStep, ProxyInitFailures,
    ::testing::Values(proxy_init_case{"no_serv_main", true, 0, nullptr, 87, level::error, L"Zorva client error: 87"},
                      proxy_init_case{"no_plugin", false, 126, nullptr, 126, level::error, L"Zorva client error: 126"},
                      proxy_init_case{"no_bus_in_the_process", false, 0, "hide_process_bus", 1168, level::error,
                                      L"Failed to get m_bus"},
                      proxy_init_case{"bus_refused", false, 0, "fail_get_bus", 1168, level::error,
                                      L"Failed to get m_bus"},
                      proxy_init_case{"no_endpoint", false, 0, "fail_get_endpoint", 1168, level::error,
                                      L"Failed to get quoril channel"},
                      proxy_init_case{"no_channel", false, 0, "fail_get_channel", 1168, level::error,
                                      L"Failed to get quoril channel"},
                      proxy_init_case{"no_subscription", false, 0, "fail_subscribe", 1168, level::warning,
                                      L"Failed to get quoril channel subscribe"}),
    [](const ::testing::TestParamInfo<proxy_init_case>& info) { return std::string(info.param.name); });

// Calls the proxy's drive interface directly, without the bus, first before Init and then after
// it.
TEST_F(ProxyObject, DriveOperationsOfItsOwn)
{
    // Both flags start as true, so a failing call that cleared the output would be noticed. After
    // the successful call it is "immunized" turning false that proves the structure was written.
    drive_info info{true, true};
    // Arguments are tested before the connection: the proxy is not initialised here, yet a null
    // argument gives 87 and only the complete call gives 2250.
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(nullptr, &info), 87u);
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(L"E:\\", nullptr), 87u);
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(L"E:\\", &info), 2250u);
    EXPECT_TRUE(info.removable && info.immunized);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::GetDriveInfo", level::error, L"zorva client error: 2250"));
    EXPECT_EQ(proxy_.drives()->ImmunizeDrive(nullptr), 87u);

    init();
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 0), 1);
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(L"E:\\", &info), 0u);
    EXPECT_TRUE(info.removable);
    EXPECT_FALSE(info.immunized);
    proxy_->Stop();  // only UnInit ends the subscription
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 0), 1);
    EXPECT_EQ(send(bus_peer::request("get_drive_info", e_drive)).error, 0);
}

// The host destroys the proxy while a request's module call is still running:
// the handler finishes with the module client intact and its reply arrives.
TEST_F(ProxyObject, DestructionWaitsForARunningHandler)
{
    init();
    message_view reply;
    std::thread requester = send_held_request(reply);
    // On a thread of its own because the destruction blocks until the handler ends, and the
    // handler ends only after this thread releases the held call.
    std::thread host([&] { proxy_.destroy(); });
    // Once the destruction ends the subscription, the call may go on: a
    // destruction that freed the module client first would fail it now.
    EXPECT_EQ(::WaitForSingleObject(unsubscribe_seen, generous_ms), WAIT_OBJECT_0);
    EXPECT_EQ(zorva_testbed_counter("instances"), 1) << "the module client went before the subscription";
    zorva_testbed_release_held();
    requester.join();
    host.join();
    // Read only after the requester was joined, since that thread writes the view.
    EXPECT_EQ(reply.error, 0);
    EXPECT_EQ(reply.removable, 1);
    // TearDown calls UnInit through proxy_, so an object has to exist again.
    proxy_.create();
}

// A host that calls Init again while a request's module call runs: the
// subscription ends first and waits for that handler, so the module client it
// uses is not renewed under it; afterwards one new subscription serves.
TEST_F(ProxyObject, RepeatedInitRenewsTheSubscriptionAfterRunningHandlers)
{
    init();
    message_view held_reply;
    std::thread requester = send_held_request(held_reply);
    // Starts as a failure code, so that the check for 0 passes only if Init really returned
    // success.
    uint32_t renewed = 1;
    std::thread host([&] { renewed = proxy_->Init(&serv_main_); });
    EXPECT_EQ(::WaitForSingleObject(unsubscribe_seen, generous_ms), WAIT_OBJECT_0);
    EXPECT_EQ(zorva_testbed_counter("destroyed_busy"), 0) << "the module client was renewed under a running call";
    zorva_testbed_release_held();
    requester.join();
    host.join();
    EXPECT_EQ(renewed, 0u);
    EXPECT_EQ(held_reply.error, 0);

    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);  // connected again
    // The held request has already been counted, so the check below looks at the difference. If
    // the old subscription were still in place, one request would add two calls.
    const int32_t calls = zorva_testbed_counter("calls");
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, drive_data, 0), 1);
    EXPECT_EQ(send(bus_peer::request("get_drive_info", e_drive)).error, 0);
    EXPECT_EQ(zorva_testbed_counter("calls"), calls + 1) << "delivered to more than one subscription";
    // The first module client must be gone and only the renewed one left.
    EXPECT_EQ(zorva_testbed_counter("instances"), 1);
}

// Requests sent one after another from a thread of their own while the test
// re-initialises or tears down the proxy. Every send ends answered (a reply
// with "error" 0, or 2250 before the renewed module client is connected) or
// cleanly unanswered (1460, no reply); anything else is counted as broken.
class request_traffic {
public:
    // Sending starts at once. The peer is kept by reference and used from the other thread, so it
    // has to outlive this object.
    explicit request_traffic(const bus_peer& peer) : peer_(peer), thread_([this] { run(); }) {}
    // Joins the thread even when a failed ASSERT leaves the test early.
    ~request_traffic() { stop(); }
    request_traffic(const request_traffic&) = delete;
    request_traffic& operator=(const request_traffic&) = delete;

    // May take as long as the request under way, since the flag is read only between two requests.
    // A later call finds nothing left to join, so the destructor can follow an explicit stop.
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Read without the lock, as is broken(): call them after stop(), when the thread that counts
    // has ended.
    int served() const noexcept { return served_; }
    int broken() const noexcept { return broken_; }
    // True once a request sent after this call was served with "error" 0.
    bool wait_for_service()
    {
        std::unique_lock guard(lock_);
        // The request under way may have been answered by the proxy's earlier state, so it does
        // not count. With sent_ at 7, an answer to number 7 is not enough and the wait goes on
        // until number 8 or a later one is served.
        const int sent = sent_;
        return answered_.wait_for(guard, qz::testing::generous, [&] { return served_sent_ > sent; });
    }

private:
    void run()
    {
        while (running_) {
            int sent = 0;
            {
                // Held just long enough to take a number. Sending under the lock would keep
                // wait_for_service from starting until the request was over.
                const std::lock_guard guard(lock_);
                sent = ++sent_;
            }
            qz::bus::message_ref reply;
            const uint32_t status =
                peer_.send(bus_peer::request("get_drive_info", {wstring_key("path", L"C:\\")}), reply, generous_ms);
            // A reply without "error" becomes -1, which matches none of the accepted outcomes and
            // is counted as broken.
            const int64_t error = reply ? message_view::of(reply.get()).error.value_or(-1) : -1;
            const std::lock_guard guard(lock_);
            // Three outcomes are accepted, but only an error of 0 counts as served. Status 0 with
            // 2250, and 1460 without a reply, change no counter. Anything else is broken, for
            // example 1460 together with a reply.
            if (status == 0 && error == 0) {
                ++served_;
                served_sent_ = sent;
                answered_.notify_all();
            } else if (!(status == 0 && error == 2250) && !(status == no_reply && !reply)) {
                ++broken_;
            }
        }
    }

    const bus_peer& peer_;
    std::atomic<bool> running_{true};
    std::mutex lock_;
    std::condition_variable answered_;
    // Number of the latest request, raised before it is sent. served_sent_ holds the number of the
    // latest one served with error 0; wait_for_service compares the two.
    int sent_ = 0;
    int served_sent_ = 0;
    int served_ = 0;
    int broken_ = 0;
    // Declared last so that it starts after the lock, the condition variable and the counters it
    // uses have been initialised.
    std::thread thread_;
};

TEST_F(ProxyObject, RepeatedInitUnderTrafficAnswersOrCleanlyDropsEveryRequest)
{
    constexpr int renewals = 20;
    init();
    request_traffic traffic(peer_);
    for (int renewal = 0; renewal < renewals; ++renewal) {
        ASSERT_EQ(proxy_->Init(&serv_main_), 0u);
        // Besides pacing the loop, this guarantees at least one served request per renewal, which
        // is what the final count of 20 rests on.
        ASSERT_TRUE(traffic.wait_for_service()) << "no request served after renewal " << renewal;
    }
    // The counters are read only after the thread has ended.
    traffic.stop();
    EXPECT_EQ(traffic.broken(), 0);
    EXPECT_GE(traffic.served(), renewals);
}

// Init/UnInit cycles and destruction while requests and module events keep
// arriving: no delivery or event may reach a channel or module client that is
// missing or being freed, and each initialised proxy serves.
TEST_F(ProxyObject, SurvivesTeardownUnderTraffic)
{
    constexpr int cycles = 30;
    std::atomic<bool> running{true};
    // A bare std::thread, so the test must not return before joining it. That is why the loop
    // below uses EXPECT, and the first ASSERT comes after the join.
    std::thread events([&] {
        // One event at a time, each delivered before the next, so that the
        // flow never stops and never piles up.
        while (running) {
            zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
            zorva_testbed_wait_idle(generous_ms);
        }
    });
    // Starts before the first Init. Requests that find no subscription end unanswered, which
    // request_traffic does not count as broken.
    request_traffic traffic(peer_);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        EXPECT_EQ(proxy_->Init(&serv_main_), 0u);
        // Makes sure that the teardown below hits a proxy that is serving, with requests and
        // events in flow.
        EXPECT_TRUE(traffic.wait_for_service()) << "cycle " << cycle;
        // True for cycles 4, 9, 14, 19, 24 and 29: six of the thirty end in destruction while
        // still initialised, the others in UnInit.
        if (cycle % 5 == 4) {
            proxy_.destroy();  // without UnInit
            // The next cycle, and TearDown after the last one, need an object to call.
            proxy_.create();
        } else {
            proxy_->UnInit();
        }
    }
    traffic.stop();
    running = false;
    events.join();
    // With both sources stopped, lets the events still under way finish before the fixture counts
    // instances and responses.
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    EXPECT_EQ(traffic.broken(), 0);
    EXPECT_GE(traffic.served(), cycles);
}

}  // namespace
