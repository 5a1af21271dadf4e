// A request travels end to end through the built DLLs in one process: the
// client object → testbed bus → proxy object → module client → plug-in →
// module service, and back; a program on the channel sends all four requests
// and watches the posts.
#include <gtest/gtest.h>

#include <string>

#include "bus_peer.h"
#include "framework/win32.h"
#include "jurnix_capture.h"
#include "module_copies.h"
#include "qzusbizcomm/interfaces.h"
#include "record_checks.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

namespace {

using namespace qz::testing;
using qz::testing::module_library;

constexpr wchar_t client_name[] = L"usb_immunizer_client";
constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";

TEST(EndToEnd, RequestsTravelThroughBothObjectsAndEventsComeBackAsPosts)
{
    zorva_testbed_reset();
    jurnix::capture log;
    ASSERT_TRUE(log.ready());
    module_library module(bin_folder() + L"\\qzusbizcomm.dll");
    ASSERT_TRUE(module.ready());
    zorva_testbed::host_serv_main serv_main;
    qz::testing::library_object proxy = module.create(proxy_name);
    ASSERT_TRUE(proxy);

    // An agent whose host has not loaded the bus has no channel to serve.
    ASSERT_EQ(::GetModuleHandleW(L"quoril.dll"), nullptr);
    EXPECT_EQ(proxy->Init(&serv_main), 1168u);
    EXPECT_TRUE(wrote(log, L"qzusbizproxy_impl::Init", level::error, L"Failed to get m_bus"));

    {
        // The agent's host: the bus loaded beside the executable, the channel open.
        quoril_testbed::control bus;
        ASSERT_TRUE(bus.ready());
        bus_peer program(bus);
        ASSERT_TRUE(program.ready());
        channel_subscriber watcher(program, nullptr);
        ASSERT_TRUE(watcher.ready());

        ASSERT_EQ(proxy->Init(&serv_main), 0u);
        ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
        qz::testing::library_object client = module.create(client_name);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->Init(nullptr), 0u);
        auto* const drives = static_cast<IUsbImmunizer*>(client->GetInterface(&qz::IID_IUsbImmunizer));

        log.clear();
        EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, R"({"data":{"removable":true,"immunized":false}})", 0), 1);
        drive_info info{};
        EXPECT_EQ(drives->GetDriveInfo(L"E:\\", &info), 0u);
        EXPECT_TRUE(info.removable);
        EXPECT_FALSE(info.immunized);
        char method[64] = {};
        char request[256] = {};
        ASSERT_EQ(zorva_testbed_last_call(method, sizeof method, request, sizeof request), 1);
        EXPECT_STREQ(method, "usb_immunizer.get_drive_info");
        EXPECT_STREQ(request, R"({"data":{"path":"E:\\"}})");
        EXPECT_TRUE(
            wrote(log, L"qzusbizclient_impl::GetDriveInfo", level::info, L"Drive: E:\\ removable: 1 immunized: 0"));

        // The service's own answer to a path that is not a drive root reaches the caller.
        EXPECT_EQ(drives->GetDriveInfo(L"E:\\folder", &info), 87u);

        EXPECT_EQ(zorva_testbed_script("immunize_drive", 0, R"({"data":{}})", 0), 1);
        EXPECT_EQ(drives->ImmunizeDrive(L"E:\\"), 0u);
        // The module service reports the immunization as its module event.
        zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");

        // Another program on the channel, with the two requests no object of the module sends.
        EXPECT_EQ(zorva_testbed_script("get_autorun_feature_info", 0, R"({"data":{"enabled":false}})", 0), 1);
        qz::bus::message_ref reply;
        ASSERT_EQ(program.send(bus_peer::request("get_autorun_feature_info"), reply), 0u);
        EXPECT_EQ(message_view::of(reply.get()).error, 0);
        EXPECT_EQ(message_view::of(reply.get()).enabled, 0);
        ASSERT_EQ(program.send(bus_peer::request("disable_autorun_feature"), reply), 0u);
        EXPECT_EQ(message_view::of(reply.get()).error, 87);
        EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, R"({"data":{"removable":false,"immunized":true}})", 0), 1);
        ASSERT_EQ(program.send(bus_peer::request("get_drive_info", {wstring_key("path", L"C:\\")}), reply), 0u);
        EXPECT_EQ(message_view::of(reply.get()).removable, 0);
        EXPECT_EQ(message_view::of(reply.get()).immunized, 1);
        EXPECT_EQ(zorva_testbed_script("immunize_drive", 0, R"({"error":{"code":5,"message":"denied"}})", 0), 1);
        ASSERT_EQ(program.send(bus_peer::request("immunize_drive", {wstring_key("path", L"C:\\")}), reply), 0u);
        EXPECT_EQ(message_view::of(reply.get()).error, 5);
        reply.reset();

        // The watcher sees every request of the channel and the post.
        ASSERT_TRUE(zorva_testbed_wait_idle(generous_ms));
        bool posted = false;
        for (size_t seen = 0; !posted && watcher.wait_for(seen + 1); ++seen) {
            const message_view message = watcher.received()[seen];
            posted = message.method == "drive_immunized" && message.path == L"E:\\";
        }
        EXPECT_TRUE(posted);

        client->UnInit();
        client.reset();
        proxy->UnInit();
    }
    proxy.reset();
    EXPECT_EQ(zorva_testbed_counter("instances"), 0);
}

}  // namespace
