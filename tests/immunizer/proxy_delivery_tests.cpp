// The proxy's teardown against a bus whose unsubscribe returns while a handler
// of the subscription still runs: the module client stays until the handler
// has ended, however the teardown comes (UnInit, destruction, another Init).
#include <gtest/gtest.h>

#include <thread>

#include "bus_peer.h"
#include "module_object.h"
#include "qzusbizcomm/interfaces.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

// Set by the bus observer (proxy_tests.cpp) when a delivery is held before its handler.
extern HANDLE qz_testing_delivery_held;

namespace {

using namespace qz::testing;

constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
constexpr int64_t module_call_timed_out = 1460;  // a held module call that nobody releases

struct proxy_host {
    zorva_testbed::host_serv_main serv_main;
    module_object<IUsbImmunizerProxy, proxy_name, qz::IID_IUsbImmunizerProxy> proxy;
};

struct teardown_case {
    const char* name;
    void (*run)(proxy_host& host);
};

class ProxyDeliveries : public ::testing::TestWithParam<teardown_case> {
protected:
    void SetUp() override
    {
        zorva_testbed_reset();
        ASSERT_TRUE(bus_.ready() && peer_.ready());
        ASSERT_NE(host_.proxy.get(), nullptr);
    }
    void TearDown() override
    {
        bus_.script("hold_before_handler", 0);
        bus_.script("unsubscribe_without_wait", 0);
        if (host_.proxy.get()) host_.proxy->UnInit();
        host_.proxy.destroy();
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
        zorva_testbed_reset();
    }

    quoril_testbed::control bus_;
    bus_peer peer_{bus_};
    proxy_host host_;
};

// The module call is held until its own time-out, so the handler ends by
// itself, and the teardown must not get past the module client before it does.
TEST_P(ProxyDeliveries, TeardownWaitsForItsOwnRunningHandler)
{
    ASSERT_EQ(host_.proxy->Init(&host_.serv_main), 0u);
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, R"({"data":{"removable":true,"immunized":false}})", 1), 1);
    uint32_t status = 0;
    message_view reply;
    std::thread requester([&] {
        qz::bus::message_ref answer;
        status = peer_.send(bus_peer::request("get_drive_info", {wstring_key("path", L"E:\\")}), answer);
        if (answer) reply = message_view::of(answer.get());
    });
    ASSERT_EQ(zorva_testbed_wait_held(1, generous_ms), 1);
    bus_.script("unsubscribe_without_wait", 1);

    GetParam().run(host_);
    EXPECT_EQ(zorva_testbed_wait_held(1, 0), 0) << "the teardown went on while the handler was in its module call";

    zorva_testbed_release_held();
    requester.join();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reply.error, module_call_timed_out);
}

// The bus has taken the handler and its context but not yet called it when the
// teardown runs, and does not wait for it: once called, the delivery must not
// reach the proxy (gone after the destruction) nor anything it tore down.
TEST_P(ProxyDeliveries, ADeliveryCalledAfterTheTeardownTouchesNothingOfIt)
{
    ASSERT_EQ(host_.proxy->Init(&host_.serv_main), 0u);
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    ASSERT_EQ(zorva_testbed_script("get_drive_info", 0, R"({"data":{"removable":true,"immunized":false}})", 0), 1);
    ::ResetEvent(qz_testing_delivery_held);
    bus_.script("hold_before_handler", 1);
    bus_.script("unsubscribe_without_wait", 1);
    uint32_t status = 0;
    std::thread requester([&] {
        qz::bus::message_ref answer;
        status = peer_.send(bus_peer::request("get_drive_info", {wstring_key("path", L"E:\\")}), answer);
    });
    ASSERT_EQ(::WaitForSingleObject(qz_testing_delivery_held, generous_ms), WAIT_OBJECT_0);

    GetParam().run(host_);
    bus_.script("hold_before_handler", 0);
    requester.join();
    // Turned away (no reply), or served by the proxy that was initialised again.
    EXPECT_TRUE(status == module_call_timed_out || status == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Teardowns, ProxyDeliveries,
    ::testing::Values(teardown_case{"UnInit", [](proxy_host& host) { host.proxy->UnInit(); }},
                      teardown_case{"destruction", [](proxy_host& host) { host.proxy.destroy(); }},
                      teardown_case{"another_Init",
                                    [](proxy_host& host) { EXPECT_EQ(host.proxy->Init(&host.serv_main), 0u); }}),
    [](const ::testing::TestParamInfo<teardown_case>& info) { return std::string(info.param.name); });

}  // namespace
