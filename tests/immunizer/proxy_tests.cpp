// The proxy object between the testbed bus and the testbed module service:
// dispatch, the handlers' replies, event posts, and its lifetime under traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_peer.h"
#include "qzusbizcomm/exports.h"
#include "qzusbizcomm/interfaces.h"
#include "jurnix_capture.h"
#include "record_checks.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

// The testbed bus reports each call it takes to the host executable.
namespace {
HANDLE unsubscribe_seen = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}
extern "C" __declspec(dllexport) void quoril_testbed_observe(const char* line)
{
    if (std::string_view(line).starts_with("unsubscribe ")) ::SetEvent(unsubscribe_seen);
}

namespace {

using namespace qz::testing;

constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
constexpr wchar_t dispatch[] = L"qzusbizproxy_impl::_OnMessageReceived";
constexpr uint32_t no_reply = 1460;  // the testbed bus: every delivery ended without a reply

class proxy_object {
public:
    proxy_object() { create(); }
    ~proxy_object() { destroy(); }
    void create() { QzCreateObject(proxy_name, &qz::IID_IUsbImmunizerProxy, reinterpret_cast<void**>(&proxy_)); }
    void destroy()
    {
        if (proxy_) QzDestroyObject(proxy_name, std::exchange(proxy_, nullptr));
    }
    IUsbImmunizerProxy* operator->() const noexcept { return proxy_; }
    IUsbImmunizer* drives() const noexcept { return proxy_; }

private:
    IUsbImmunizerProxy* proxy_ = nullptr;
};

class ProxyObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorva_testbed_reset();
        ASSERT_TRUE(log_.ready());
        ASSERT_TRUE(bus_.ready());
        ASSERT_TRUE(peer_.ready());
        baseline_messages_ = bus_.live_messages();
    }
    void TearDown() override
    {
        proxy_->UnInit();
        EXPECT_EQ(bus_.live_messages(), baseline_messages_);
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
        EXPECT_EQ(zorva_testbed_counter("responses"), 0);
        zorva_testbed_reset();
    }

    // Init, and the module connected.
    void init()
    {
        ASSERT_EQ(proxy_->Init(&serv_main_), 0u);
        ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    }

    message_view send(const std::vector<key_value>& keys, uint32_t expected_status = 0)
    {
        bus_message reply;
        EXPECT_EQ(peer_.send(keys, reply), expected_status);
        return reply ? message_view::of(reply.get()) : message_view{};
    }
    using bus_message = qz::bus::message_ref;

    jurnix::capture log_;
    quoril_testbed::control bus_;
    bus_peer peer_{bus_};
    zorva_testbed::host_serv_main serv_main_;
    proxy_object proxy_;
    int64_t baseline_messages_ = 0;
};

constexpr char drive_data[] = R"({"data":{"removable":true,"immunized":false}})";

struct dispatch_case {
    const char* name;
    std::vector<key_value> keys;
    bool answered;
    level record_level;
    const wchar_t* record;  // the dispatch's message record, if any
};

class ProxyDispatch : public ProxyObject, public ::testing::WithParamInterface<dispatch_case> {};

TEST_P(ProxyDispatch, TestsVersionAndMethodBeforeAnyHandler)
{
    const dispatch_case& row = GetParam();
    init();
    zorva_testbed_script("get_drive_info", 0, drive_data, 0);
    const message_view reply = send(row.keys, row.answered ? 0 : no_reply);
    EXPECT_EQ(reply.error.has_value(), row.answered);
    EXPECT_EQ(zorva_testbed_counter("calls"), row.answered ? 1 : 0);

    const std::vector<logged> records = messages_of(log_, dispatch);
    if (row.record) {
        EXPECT_EQ(records, (std::vector<logged>{{row.record_level, row.record}}));
    } else {
        EXPECT_TRUE(records.empty());
    }
    // The registered function and the member each trace the delivery.
    int entries = 0;
    for (const jurnix::record& record : log_.records_of(dispatch)) entries += record.kind == 1;
    EXPECT_EQ(entries, 2);
}

const std::vector<key_value> e_drive{wstring_key("path", L"E:\\")};

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyDispatch,
    ::testing::Values(
        dispatch_case{"version_0", {string_key("method", "get_drive_info"), integer_key("version", 0), e_drive[0]}, false, level::warning, L"message version mismatch!"},
        dispatch_case{"version_2", {string_key("method", "get_drive_info"), integer_key("version", 2), e_drive[0]}, false, level::warning, L"message version mismatch!"},
        dispatch_case{"version_missing", {string_key("method", "get_drive_info"), e_drive[0]}, false, level::warning, L"message version mismatch!"},
        dispatch_case{"version_as_string", {string_key("method", "get_drive_info"), string_key("version", "1"), e_drive[0]}, false, level::warning, L"message version mismatch!"},
        dispatch_case{"no_method", {integer_key("version", 1), e_drive[0]}, false, level::info, nullptr},
        dispatch_case{"empty_method", {string_key("method", ""), integer_key("version", 1), e_drive[0]}, false, level::info, nullptr},
        dispatch_case{"method_as_wstring", {wstring_key("method", L"get_drive_info"), integer_key("version", 1), e_drive[0]}, false, level::info, nullptr},
        dispatch_case{"upper_case_method", {string_key("method", "GET_DRIVE_INFO"), integer_key("version", 1), e_drive[0]}, false, level::trace, L"message method: GET_DRIVE_INFO"},
        dispatch_case{"post_name", {string_key("method", "drive_immunized"), integer_key("version", 1), e_drive[0]}, false, level::trace, L"message method: drive_immunized"},
        dispatch_case{"other_module_accepted", {string_key("module", "other"), string_key("method", "get_drive_info"), integer_key("version", 1), e_drive[0]}, true, level::trace, L"message method: get_drive_info"}),
    [](const ::testing::TestParamInfo<dispatch_case>& info) { return std::string(info.param.name); });

struct handler_case {
    const char* name;
    const char* method;
    std::vector<key_value> payload;
    const char* response;  // scripted answer of the module method; null: no module call
    std::optional<int64_t> error, removable, immunized, enabled;
    const wchar_t* handler;
    const wchar_t* replied;
    const wchar_t* client_error;  // "zorva client error: " record, if any
};

class ProxyHandlers : public ProxyObject, public ::testing::WithParamInterface<handler_case> {};

TEST_P(ProxyHandlers, ReplyWithTheModuleResult)
{
    const handler_case& row = GetParam();
    init();
    if (row.response) zorva_testbed_script(row.method, 0, row.response, 0);
    const message_view reply = send(bus_peer::request(row.method, row.payload));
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
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHandlers,
    ::testing::Values(
        handler_case{"drive_info", "get_drive_info", e_drive, drive_data, 0, 1, 0, std::nullopt,
                     L"qzusbizproxy_impl::_OnGetDriveInfoHandler", L"Replied to message get_drive_info", nullptr},
        handler_case{"drive_info_negative_code", "get_drive_info", e_drive, R"({"error":{"code":-5,"message":"no"}})", -5,
                     std::nullopt, std::nullopt, std::nullopt, L"qzusbizproxy_impl::_OnGetDriveInfoHandler",
                     L"Replied to message get_drive_info", L"zorva client error: -5"},
        handler_case{"drive_info_answer_incomplete", "get_drive_info", e_drive, R"({"data":{"removable":true}})", 13,
                     std::nullopt, std::nullopt, std::nullopt, L"qzusbizproxy_impl::_OnGetDriveInfoHandler",
                     L"Replied to message get_drive_info", L"zorva client error: 13"},
        handler_case{"immunize", "immunize_drive", e_drive, R"({"data":{}})", 0, std::nullopt, std::nullopt, std::nullopt,
                     L"qzusbizproxy_impl::_OnImmunizeDriveHandler", L"Replied to message immunize_drive", nullptr},
        handler_case{"autorun_info", "get_autorun_feature_info", {}, R"({"data":{"enabled":true}})", 0, std::nullopt,
                     std::nullopt, 1, L"qzusbizproxy_impl::_OnGetAutorunFeatureInfoHandler",
                     L"Replied to message get_autorun_feature_info", nullptr},
        handler_case{"disable_autorun", "disable_autorun_feature", {}, nullptr, 87, std::nullopt, std::nullopt, std::nullopt,
                     L"qzusbizproxy_impl::_OnDisableAutorunFeatureHandler", L"Replied to message disable_autorun_feature",
                     L"zorva client error: 87"}),
    [](const ::testing::TestParamInfo<handler_case>& info) { return std::string(info.param.name); });

TEST_F(ProxyObject, NotConnectedRepliesHoldOnlyTheError)
{
    zorva_testbed_offer_connection(0);
    ASSERT_EQ(proxy_->Init(&serv_main_), 0u);
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    const message_view reply = send(bus_peer::request("get_drive_info", e_drive));
    EXPECT_EQ(reply.error, 2250);
    EXPECT_FALSE(reply.removable.has_value());
    EXPECT_FALSE(reply.immunized.has_value());
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnGetDriveInfoHandler", level::error, L"zorva client error: 2250"));
}

TEST_F(ProxyObject, RequestsWithoutPathOrReplyMessageGetNoReply)
{
    init();
    send(bus_peer::request("get_drive_info"), no_reply);
    send(bus_peer::request("immunize_drive", {string_key("path", "E:\\")}), no_reply);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnGetDriveInfoHandler", level::error, L"get_drive_info missing key"));
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnImmunizeDriveHandler", level::error, L"immunize_drive missing key"));
    EXPECT_EQ(zorva_testbed_counter("calls"), 0);

    zorva_testbed_script("get_drive_info", 0, drive_data, 0);
    const bus_message request = peer_.create(bus_peer::request("get_drive_info", e_drive));
    bus_.script("fail_create_message", 1);  // the reply's
    bus_message reply;
    EXPECT_EQ(peer_.send(request, reply), no_reply);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::_OnGetDriveInfoHandler", level::error,
                      L"Can not acquire reply: get_drive_info"));
}

TEST_F(ProxyObject, ModuleEventsArePostedOnTheChannel)
{
    channel_subscriber watcher(peer_, nullptr);
    ASSERT_TRUE(watcher.ready());
    init();
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
    zorva_testbed_raise_event("usb_immunizer.autorun_feature_disabled", R"({"data":{}})");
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
    EXPECT_FALSE(posts[1].path.has_value());
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::on_drive_immunized", level::info, L"Posted message drive_immunized"));

    bus_.script("post_status", 7);
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"F:\\"}})");
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    bus_.script("post_status", 0);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::on_drive_immunized", level::error,
                      L"Post message drive_immunized error: 7"));
}

TEST_F(ProxyObject, InitFailuresLeaveItUninitialised)
{
    EXPECT_EQ(proxy_->Init(nullptr), 87u);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::Init", level::error, L"Zorva client error: 87"));

    bus_.script("fail_subscribe", 1);
    EXPECT_EQ(proxy_->Init(&serv_main_), 1168u);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::Init", level::warning, L"Failed to get quoril channel subscribe"));
    EXPECT_EQ(zorva_testbed_counter("instances"), 0) << "a failed Init runs UnInit";
    send(bus_peer::request("get_drive_info", e_drive), no_reply);

    init();  // and then it works
    zorva_testbed_script("get_drive_info", 0, drive_data, 0);
    EXPECT_EQ(send(bus_peer::request("get_drive_info", e_drive)).error, 0);
}

TEST_F(ProxyObject, DriveOperationsOfItsOwn)
{
    drive_info info{true, true};
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(nullptr, &info), 87u);
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(L"E:\\", &info), 2250u);
    EXPECT_TRUE(info.removable && info.immunized);
    EXPECT_TRUE(wrote(log_, L"qzusbizproxy_impl::GetDriveInfo", level::error, L"zorva client error: 2250"));
    EXPECT_EQ(proxy_.drives()->ImmunizeDrive(nullptr), 87u);

    init();
    zorva_testbed_script("get_drive_info", 0, drive_data, 0);
    EXPECT_EQ(proxy_.drives()->GetDriveInfo(L"E:\\", &info), 0u);
    EXPECT_TRUE(info.removable);
    EXPECT_FALSE(info.immunized);
    proxy_->Stop();  // only UnInit ends the subscription
    zorva_testbed_script("get_drive_info", 0, drive_data, 0);
    EXPECT_EQ(send(bus_peer::request("get_drive_info", e_drive)).error, 0);
}

// The host destroys the proxy while a request's module call is still running:
// the handler finishes with the module client intact and its reply arrives.
TEST_F(ProxyObject, DestructionWaitsForARunningHandler)
{
    init();
    zorva_testbed_script("get_drive_info", 0, drive_data, 1);
    message_view reply;
    std::thread requester([&] { reply = send(bus_peer::request("get_drive_info", e_drive)); });
    ASSERT_EQ(zorva_testbed_wait_held(1, generous_ms), 1);
    ::ResetEvent(unsubscribe_seen);
    std::thread host([&] { proxy_.destroy(); });
    // Once the destruction ends the subscription, the call may go on: a
    // destruction that freed the module client first would fail it now.
    EXPECT_EQ(::WaitForSingleObject(unsubscribe_seen, generous_ms), WAIT_OBJECT_0);
    EXPECT_EQ(zorva_testbed_counter("instances"), 1) << "the module client went before the subscription";
    zorva_testbed_release_held();
    requester.join();
    host.join();
    EXPECT_EQ(reply.error, 0);
    EXPECT_EQ(reply.removable, 1);
    proxy_.create();
}

// Init/UnInit cycles and destruction while requests and module events keep
// arriving: no delivery or event may reach a channel or module client that is
// missing or being freed.
TEST_F(ProxyObject, SurvivesTeardownUnderTraffic)
{
    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::thread requester([&] {
        while (running) {
            bus_message reply;
            if (peer_.send(bus_peer::request("get_drive_info", {wstring_key("path", L"C:\\")}), reply, 2000) == 0 && reply)
                ++answered;
        }
    });
    std::thread events([&] {
        // One event at a time, each delivered before the next, so that the
        // flow never stops and never piles up.
        while (running) {
            zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
            zorva_testbed_wait_idle(generous_ms);
        }
    });
    for (int cycle = 0; cycle < 30; ++cycle) {
        EXPECT_EQ(proxy_->Init(&serv_main_), 0u);
        if (cycle % 5 == 4) {
            proxy_.destroy();  // without UnInit
            proxy_.create();
        } else {
            proxy_->UnInit();
        }
    }
    running = false;
    requester.join();
    events.join();
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
}

}  // namespace
