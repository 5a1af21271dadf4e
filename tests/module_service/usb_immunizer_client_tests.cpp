// The USB immunizer module client against the testbed's ZorvaClientPlugin.dll,
// handed out by the testbed host's ServMain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jurnix_capture.h"
#include "module_service/required_property.h"
#include "module_service/usb_immunizer_zorva_client.h"
#include "record_checks.h"
#include "test_heap.h"
#include "waits.h"
#include "zorva_host.h"
#include "zorva_testbed.h"

namespace {

using namespace qz::testing;
using zorva::drive_record;
using zorva::usb_immunizer_zorva_client;

using qz::testing::generous_ms;

// Events arrive on the testbed's callback thread, so the lists are filled under the mutex. Tests
// read them without it, once they have waited until no more events are under way. The counter is
// atomic because it is also read while events still arrive.
class recording_observer final : public zorva::usb_immunizer_zorva_client_observer {
public:
    void on_drive_immunized(const drive_record& drive) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        drives.push_back(drive);
        // Counted after the entry is stored and with the lock held, so a waiter that sees the new
        // count also finds the entry and cannot miss the wake-up.
        calls.fetch_add(1);
        changed.notify_all();
    }
    void on_autorun_feature_disabled(const std::optional<bool>& enabled) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        autorun.push_back(enabled);
        calls.fetch_add(1);
        changed.notify_all();
    }
    // The count is the total since the observer was made, not a number of further calls; to wait
    // for one more, pass the current count plus 1. The result is false when the time runs out.
    bool wait_calls(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, qz::testing::generous, [&] { return calls.load() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<drive_record> drives;
    std::vector<std::optional<bool>> autorun;
    std::atomic<int> calls{0};
};

// Method and request are joined by a space, so one comparison covers both. The text is empty when
// the testbed has no call to hand out.
std::string last_request()
{
    char method[128];
    char request[512];
    if (!zorva_testbed_last_call(method, sizeof method, request, sizeof request)) return {};
    return std::string(method) + " " + request;
}

class UsbImmunizerClient : public ::testing::Test {
protected:
    void SetUp() override { zorva_testbed_reset(); }
    void TearDown() override
    {
        // The client must let go of its instance before the counters are read. Each test thus also
        // checks that neither an instance nor a response is left over.
        client.uninit();
        zorva_testbed_reset();
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
        EXPECT_EQ(zorva_testbed_counter("responses"), 0);
    }

    // The message records (no call traces) written under function.
    std::vector<logged> messages(const std::wstring& function) const { return messages_of(capture, function); }

    // Initialised; the service's connection events have been delivered.
    void connect()
    {
        ASSERT_EQ(client.init(&serv_main, &observer), 0u);
        // The events come from another thread after init has returned. Without this wait a call
        // could still find the client unconnected and give 2250.
        ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    }

    // Members are destroyed in reverse order, so client goes first, while the observer, the host
    // and the capture it works with still exist. Keep it last.
    jurnix::capture capture;
    zorva_testbed::host_serv_main serv_main;
    recording_observer observer;
    usb_immunizer_zorva_client client;
};

using texts = std::vector<logged>;
constexpr level error = level::error;

TEST_F(UsbImmunizerClient, NotConnectedGives2250)
{
    // Runs all four operations and checks that a refused one leaves its outputs unset.
    const auto all_give = [&](uint32_t code) {
        drive_record drive{L"C:\\", {}, {}};
        std::optional<bool> enabled;
        EXPECT_EQ(client.get_drive_info(drive), code);
        EXPECT_EQ(client.immunize_drive(drive), code);
        EXPECT_EQ(client.get_autorun_feature_info(enabled), code);
        EXPECT_EQ(client.disable_autorun_feature(), code);
        EXPECT_FALSE(drive.removable || drive.immunized || enabled);
    };
    ASSERT_TRUE(capture.ready());
    all_give(2250);  // before init
    // Unlike messages, records_of includes the call traces. Being unconnected is an expected
    // state, so a refused call writes no error.
    const auto records = capture.records_of(L"usb_immunizer_zorva_client::get_drive_info");
    ASSERT_EQ(records.size(), 2u);  // only the call trace
    EXPECT_EQ(records[0].kind, 1);
    EXPECT_EQ(records[1].kind, 0xFFFF);

    // Set before init, because the service raises its connection events as soon as there is an
    // instance to receive them.
    zorva_testbed_offer_connection(0);
    ASSERT_EQ(client.init(&serv_main, &observer), 0u);
    all_give(2250);  // the service never offered the connection

    zorva_testbed_raise_event("zorva.connection_available", "{}");
    // The events that follow from the offer must be through before the suspension is raised, or
    // the connection could come up after it.
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    zorva_testbed_raise_event("zorva.connection_suspended", "{}");
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    all_give(2250);

    zorva_testbed_raise_event("zorva.modules_connection_established", R"({"data":{"modules":["usb_immunizer"]}})");
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    drive_record drive{L"C:\\", {}, {}};
    EXPECT_EQ(client.get_drive_info(drive), 0u);

    client.uninit();
    all_give(2250);
    // Of the 17 operations tried, 16 were refused inside the client. The single connected one is
    // all that reached the service.
    EXPECT_EQ(zorva_testbed_counter("calls"), 1);
}

TEST_F(UsbImmunizerClient, InitFailures)
{
    struct row {
        const char* what;
        void (*arrange)(zorva_testbed::host_serv_main&);
        uint32_t code;
        int finds;
        texts records;  // of init
    };
    // The rows go through init step by step: locator, plug-in, function table, instance. Codes
    // from the locator are passed on, while a plug-in without a table gives 4305 and a failed
    // instance gives 31. In the third row the log shows the locator's own 0 although init returns
    // 1168.
    const row rows[] = {
        {"no locator",
         [](zorva_testbed::host_serv_main& host) { host.without_locator(); },
         1168,
         0,
         {{error, L"get plugin ZorvaClientPlugin err = 1168"}}},
        {"not found",
         [](zorva_testbed::host_serv_main& host) { host.locator().refuse_with(126); },
         126,
         1,
         {{error, L"get plugin ZorvaClientPlugin err = 126"}}},
        // Found without a plug-in is not found: success would leave every operation at 2250.
        {"found without plug-in",
         [](zorva_testbed::host_serv_main& host) { host.locator().succeed_without_plugin(); },
         1168,
         1,
         {{error, L"get plugin ZorvaClientPlugin err = 0"}}},
        {"no table",
         [](zorva_testbed::host_serv_main&) { zorva_testbed_offer_table(0); },
         4305,
         1,
         {{error, L"could not get imported_functions"}}},
        {"no instance",
         [](zorva_testbed::host_serv_main&) { zorva_testbed_fail_create(5); },
         31,
         1,
         {{error, L"immunizer zorva_client init err = 31"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zorva_testbed_reset();
        capture.clear();
        // Each row gets a fresh host, so its refusals and counts do not reach the next. It is
        // declared before failing and so outlives it.
        zorva_testbed::host_serv_main host;
        r.arrange(host);
        usb_immunizer_zorva_client failing;
        EXPECT_EQ(failing.init(&host, &observer), r.code);
        EXPECT_EQ(host.locator().finds(), r.finds);
        // A plug-in that was found has to be given back when a later step fails, as in the last
        // two rows.
        EXPECT_EQ(host.locator().held(), 0);
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
        drive_record drive{L"C:\\", {}, {}};
        // After a failed init the client behaves as if init had not been called.
        EXPECT_EQ(failing.get_drive_info(drive), 2250u);
        EXPECT_EQ(messages(L"usb_immunizer_zorva_client::init"), r.records);
    }
    // The capture is cleared at the start of each row, so this sees the records of the last one
    // alone. The "no instance" row has to stay last.
    EXPECT_EQ(messages(L"zorva::module_specific_zorva_client::init"),
              (texts{{error, L"instance::create zorva_error_code=5"}}));
    capture.clear();
    EXPECT_EQ(client.init(nullptr, &observer), 87u);
    EXPECT_EQ(messages(L"usb_immunizer_zorva_client::init"), (texts{{error, L"No ServMain"}}));
    EXPECT_EQ(serv_main.locator().finds(), 0);
}

TEST_F(UsbImmunizerClient, GivesThePluginBackOnce)
{
    connect();
    EXPECT_EQ(serv_main.locator().held(), 1);
    client.uninit();
    // The second call finds nothing to give back, and the count of releases stays at 1.
    client.uninit();
    EXPECT_EQ(serv_main.locator().releases(), 1);
    EXPECT_EQ(zorva_testbed_counter("instances"), 0);

    // Destruction gives it back too, after the instance.
    {
        usb_immunizer_zorva_client other;
        ASSERT_EQ(other.init(&serv_main, &observer), 0u);
        EXPECT_EQ(serv_main.locator().held(), 1);
    }
    EXPECT_EQ(serv_main.locator().held(), 0);
    // The count runs on from above: one release by uninit and one by the destructor of other.
    EXPECT_EQ(serv_main.locator().releases(), 2);
}

// The module client made before runs on the plug-in held before: a repeated
// init deletes it (its instance destroyed) before that plug-in is given back.
TEST_F(UsbImmunizerClient, ARepeatedInitRetiresTheOldModuleClientBeforeItsPlugin)
{
    connect();
    // There is no uninit in between, so init itself has to retire what the first one set up.
    ASSERT_EQ(client.init(&serv_main, &observer), 0u);
    EXPECT_EQ(serv_main.locator().releases(), 1);
    // The testbed notes how many instances exist at the moment of the release. A 0 proves the
    // order, which the totals alone could not show.
    EXPECT_EQ(serv_main.locator().instances_at_last_release(), 0);
    EXPECT_EQ(serv_main.locator().held(), 1);
    EXPECT_EQ(zorva_testbed_counter("instances"), 1);
}

TEST_F(UsbImmunizerClient, GetDriveInfoFromTheService)
{
    connect();
    drive_record drive{L"", {}, {}};
    // An empty path is refused by the client itself with the same code 87 that the folder gets
    // below. The call counter tells the two apart.
    EXPECT_EQ(client.get_drive_info(drive), 87u);
    EXPECT_EQ(zorva_testbed_counter("calls"), 0);

    drive.path = L"C:\\";
    ASSERT_EQ(client.get_drive_info(drive), 0u);
    EXPECT_EQ(last_request(), R"(usb_immunizer.get_drive_info {"data":{"path":"C:\\"}})");
    const texts records = messages(L"zorva::module_specific_zorva_client::module_execute_sync");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              (logged{level::info, LR"(request: [usb_immunizer.get_drive_info][{"data":{"path":"C:\\"}}])"}));
    EXPECT_EQ(records[1].at, level::info);
    // rfind with position 0 checks just the start of the text. The rest depends on the state of
    // the machine's drive.
    EXPECT_EQ(records[1].text.rfind(L"response: [{\"data\":{", 0), 0u);
    EXPECT_EQ(drive.removable, std::optional<bool>(false));
    EXPECT_TRUE(drive.immunized.has_value());

    // Only a drive root is a drive to the service.
    drive_record folder{L"C:\\windows", {}, {}};
    EXPECT_EQ(client.get_drive_info(folder), 87u);
    EXPECT_FALSE(folder.removable || folder.immunized);
}

TEST_F(UsbImmunizerClient, ReadsTheAnswers)
{
    connect();
    struct row {
        const char* method;
        int32_t status;  // of execute_sync
        const char* response;
        uint32_t code;
        const char* values;     // removable/immunized or enabled as read, "-" when unset
        const wchar_t* record;  // written by the operation, or null
    };
    // The answers are taken whole or not at all: a missing "immunized", or a 1 in place of a
    // boolean, leaves "removable" unset as well. Errors from the service and from the call itself
    // keep their codes, and neither reading sets a value after a failure.
    const row rows[] = {
        {"get_drive_info", 0, R"({"data":{"removable":true,"immunized":false}})", 0, "10", nullptr},
        {"get_drive_info", 0, R"({"data":{"removable":true}})", 13, "--", L"missing keys"},
        {"get_drive_info", 0, R"({"data":{"removable":true,"immunized":1}})", 13, "--", L"missing keys"},
        {"get_drive_info", 0, R"({"error":{"code":0,"message":"zero"}})", 13, "--", L"request failed"},
        {"get_drive_info", 0, R"({"error":{"code":21,"message":"not ready"}})", 21, "--", L"request failed"},
        {"get_drive_info", 1460, nullptr, 1460, "--", L"request failed"},
        {"get_autorun_feature_info", 0, R"({"data":{"enabled":true}})", 0, "1", nullptr},
        {"get_autorun_feature_info", 0, R"({"data":{"enabled":"yes"}})", 13, "-", L"missing keys"},
        {"get_autorun_feature_info", 0, R"({"data":[]})", 11, "-", L"request failed"},
        {"immunize_drive", 0, R"({"data":{}})", 0, "", nullptr},
        {"immunize_drive", 0, R"({"error":{"code":5,"message":"denied"}})", 5, "", L"request failed"},
    };
    // Unset is written as "-", so it cannot be mistaken for false.
    const auto text = [](const std::optional<bool>& value) { return value ? (*value ? "1" : "0") : "-"; };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + (r.response ? r.response : ""));
        // A script answers one call of its method and is then used up, so each row scripts its
        // own. The call after the loop is not scripted and reaches the testbed's real service.
        EXPECT_EQ(zorva_testbed_script(r.method, r.status, r.response, 0), 1);
        capture.clear();
        const std::string method = r.method;
        if (method == "get_drive_info") {
            drive_record drive{L"E:\\", {}, {}};
            EXPECT_EQ(client.get_drive_info(drive), r.code);
            EXPECT_EQ(std::string(text(drive.removable)) + text(drive.immunized), r.values);
        } else if (method == "get_autorun_feature_info") {
            std::optional<bool> enabled;
            EXPECT_EQ(client.get_autorun_feature_info(enabled), r.code);
            // One side has to be a std::string, since two plain character pointers would be
            // compared by address.
            EXPECT_EQ(text(enabled), std::string(r.values));
            EXPECT_EQ(last_request(), R"(usb_immunizer.get_autorun_feature_info {"data":{}})");
        } else {
            EXPECT_EQ(client.immunize_drive(drive_record{L"E:\\", {}, {}}), r.code);
        }
        // The operations log under their own names, so the function to look for follows from the
        // method in the row.
        const std::wstring function = L"usb_immunizer_zorva_client::" + std::wstring(method.begin(), method.end());
        EXPECT_EQ(messages(function), (r.record ? texts{{error, r.record}} : texts{}));
    }
    EXPECT_EQ(client.disable_autorun_feature(), 87u);
    std::optional<bool> enabled;
    EXPECT_EQ(client.get_autorun_feature_info(enabled), 0u);  // the real service
    EXPECT_TRUE(enabled.has_value());
}

// Of a drive's call, only the answer's parsing and reading allocate in the
// module: the request is written and sent from buffers of its own.
TEST_F(UsbImmunizerClient, AllocatesOnlyToReadTheAnswer)
{
    connect();
    // The same text is used for both measurements, because what the parser allocates depends on
    // what it reads.
    const char* const answer = R"({"data":{"removable":true,"immunized":false}})";
    // Counts what one call allocates. Whatever should stay out of the number has to be prepared
    // before the call is passed in.
    const auto counted = [](const auto& call) {
        test_heap::allocations = 0;
        test_heap::counting = true;
        call();
        test_heap::counting = false;
        return test_heap::allocations.load();
    };
    // The baseline parses, decodes and reads the answer with the same functions but sends nothing.
    // Comparing with it avoids a fixed number that would change with the JSON library.
    const int reading = counted([&] {
        const zorva::module_result data = zorva::module_specific_zorva_client::decode_response(
            zorva::module_specific_zorva_client::parse_strict(answer));
        ASSERT_TRUE(data.has_value());
        EXPECT_TRUE(zorva::get_required_property<bool>(*data, "removable").has_value());
        EXPECT_TRUE(zorva::get_required_property<bool>(*data, "immunized").has_value());
    });
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 0, answer, 0), 1);
    // Made outside the measured call, so that building the path does not count.
    drive_record drive{L"E:\\", {}, {}};
    const int calling = counted([&] { EXPECT_EQ(client.get_drive_info(drive), 0u); });
    EXPECT_EQ(drive.removable, std::optional<bool>(true));
    EXPECT_EQ(last_request(), R"(usb_immunizer.get_drive_info {"data":{"path":"E:\\"}})");
    // Equal counts mean that composing, logging and sending the request added no allocation to
    // those of the reading.
    EXPECT_EQ(calling, reading);
}

// A misspelt method fails the test that scripts it instead of scripting a call
// that never comes.
TEST_F(UsbImmunizerClient, AMethodTheModuleDoesNotHaveCannotBeScripted)
{
    // The qualified name is refused too: scripts take the bare method name, although the calls are
    // recorded with the module in front.
    for (const char* unknown : {"get_drive_inf", "usb_immunizer.get_drive_info", "GetDriveInfo", ""})
        EXPECT_EQ(zorva_testbed_script(unknown, 5, nullptr, 0), 0) << unknown;
    EXPECT_EQ(zorva_testbed_script("get_drive_info", 5, nullptr, 0), 1);
}

TEST_F(UsbImmunizerClient, ModuleEventsReachTheObserver)
{
    connect();
    // Two of the six events get through. One has no path, one has a number for a path, one belongs
    // to another module and one is no JSON. What remains is the drive with a valid path and the
    // last autorun event.
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{}})");
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":1}})");
    zorva_testbed_raise_event("other_module.drive_immunized", R"({"data":{"path":"F:\\"}})");
    zorva_testbed_raise_event("usb_immunizer.autorun_feature_disabled", "not json");
    zorva_testbed_raise_event("usb_immunizer.drive_immunized", "{\"data\":{\"path\":\"E:\\\\\xC3\xA9\"}}");
    zorva_testbed_raise_event("usb_immunizer.autorun_feature_disabled", R"({"data":{"enabled":true}})");
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    ASSERT_TRUE(observer.wait_calls(2));
    ASSERT_EQ(observer.drives.size(), 1u);
    // The two UTF-8 bytes C3 A9 arrive as the single wide character U+00E9.
    EXPECT_EQ(observer.drives[0].path, L"E:\\\u00E9");
    // The event itself says that the drive is immunized, so that is set. It says nothing about
    // removable, which stays unset.
    EXPECT_EQ(observer.drives[0].immunized, std::optional<bool>(true));
    EXPECT_FALSE(observer.drives[0].removable.has_value());
    // The observer is told false although the data says true: the name of the event decides, not
    // the value it carries.
    EXPECT_EQ(observer.autorun, std::vector<std::optional<bool>>{std::optional<bool>(false)});
    EXPECT_EQ(messages(L"usb_immunizer_zorva_client::on_drive_immunized"),
              (texts{{error, L"missing keys"}, {error, L"missing keys"}}));
    const texts on_event = messages(L"zorva::module_specific_zorva_client::on_event");
    // The other events write to this function's log as well, so the error is counted instead of
    // comparing the whole list.
    EXPECT_EQ(std::count(on_event.begin(), on_event.end(), logged{error, L"event data is not an object"}), 1);
}

// Connection flips and module events on the callback thread while several
// threads call the module.
TEST_F(UsbImmunizerClient, CallsRaceEvents)
{
    connect();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!stop.load()) {
                drive_record drive{L"C:\\", {}, {}};
                const uint32_t code = client.get_drive_info(drive);
                // 4: disconnected between the client's check and the send.
                if (code != 0 && code != 2250 && code != 4) unexpected.fetch_add(1);
            }
        });
    // The module event is raised between suspension and reconnection on purpose: module events are
    // passed on without a connection, so none may be lost. Each round ends connected.
    for (int i = 0; i < 200; ++i) {
        zorva_testbed_raise_event("zorva.connection_suspended", "{}");
        zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
        zorva_testbed_raise_event("zorva.modules_connection_established", R"({"data":{"modules":["usb_immunizer"]}})");
    }
    ASSERT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
    // The callers are stopped after the last event is through, so they race with the whole run of
    // events.
    stop.store(true);
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    // One report for each of the 200 rounds: connection changes do not reach this observer.
    EXPECT_EQ(observer.calls.load(), 200);
    drive_record drive{L"C:\\", {}, {}};
    // The last event restored the connection, so the client must work again after all the flips.
    EXPECT_EQ(client.get_drive_info(drive), 0u);
}

// uninit and destruction while events still arrive: afterwards no observer call.
TEST_F(UsbImmunizerClient, TeardownRacesCallbacks)
{
    for (int round = 0; round < 20; ++round) {
        auto racing = std::make_unique<usb_immunizer_zorva_client>();
        ASSERT_EQ(racing->init(&serv_main, &observer), 0u);
        std::atomic<bool> stop{false};
        std::thread raiser([&] {
            while (!stop.load()) {
                zorva_testbed_raise_event("usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})");
                zorva_testbed_raise_event("usb_immunizer.autorun_feature_disabled", R"({"data":{}})");
                zorva_testbed_raise_event("zorva.connection_suspended", "{}");
            }
        });
        // Waits for one call more than there are now, so teardown starts when this round's events
        // are known to be arriving.
        ASSERT_TRUE(observer.wait_calls(observer.calls.load() + 1));
        // Even rounds end by uninit and odd ones by the destructor, so both ways are tried against
        // the running events.
        if (round % 2 == 0) racing->uninit();
        else racing.reset();
        // Read as soon as teardown has returned, with the raiser still at work. Later events thus
        // fall into the time when the observer must be left alone.
        const int after_teardown = observer.calls.load();
        stop.store(true);
        raiser.join();
        // In even rounds this destroys the client that uninit has already emptied; in odd rounds
        // the pointer is null and nothing happens.
        racing.reset();
        // Events still queued are let through first, so that a late observer call would show in
        // the count below.
        EXPECT_EQ(zorva_testbed_wait_idle(generous_ms), 1);
        EXPECT_EQ(observer.calls.load(), after_teardown);
        EXPECT_EQ(zorva_testbed_counter("instances"), 0);
    }
    EXPECT_EQ(serv_main.locator().held(), 0);
    // One release for each of the 20 rounds, including the even ones, where uninit and the
    // destructor both run.
    EXPECT_EQ(serv_main.locator().releases(), 20);
}

// An instance destroyed while a call of its own runs on another thread lives
// until that call has returned; the response it hands out is the caller's.
TEST_F(UsbImmunizerClient, AnInstanceDestroyedUnderARunningCallOutlivesIt)
{
    void* plugin = nullptr;
    // The test works on the plug-in's table directly, because it has to destroy an instance while
    // a call on it is still running.
    ASSERT_EQ(serv_main.locator().find_plugin(zorva::zorva_client_plugin_name, &zorva::IID_ZorvaClientPlugin, &plugin),
              0);
    const zorva::client::imported_functions* const table =
        static_cast<IZorvaClientPlugin*>(plugin)->get_imported_functions(zorva::imported_functions_version);
    ASSERT_NE(table, nullptr);
    const zorva::client::listener_registration registration{1, "{}", nullptr, [](const char*, const char*, void*) {},
                                                            nullptr};
    zorva::client::instance* target = nullptr;
    ASSERT_EQ(table->create_instance(&registration, &target, 0), 0);

    // The last argument makes the testbed hold the call, so the test decides when it returns.
    ASSERT_EQ(zorva_testbed_script("get_drive_info", 0, R"({"data":{}})", 1), 1);
    int32_t status = -1;
    std::string answer;
    std::thread caller([&] {
        const char* response = nullptr;
        status = table->execute_sync(target, "usb_immunizer.get_drive_info", "{}", generous_ms, &response);
        // The answer is copied before the response is freed. Both results are written by this
        // thread and read after the join, so they need no lock.
        answer = response ? response : "null";
        table->free_response(response);
    });
    // Makes sure the call is inside the plug-in before the instance is destroyed. Otherwise the
    // caller might start with an instance that is already gone.
    ASSERT_EQ(zorva_testbed_wait_held(1, generous_ms), 1);
    // Must return while the call is still held. The instance no longer counts as existing, and the
    // testbed notes that it was busy.
    table->destroy_instance(target);
    EXPECT_EQ(zorva_testbed_counter("destroyed_busy"), 1);
    EXPECT_EQ(zorva_testbed_counter("instances"), 0);
    // Has to come before the join: the caller cannot finish while its call is held.
    zorva_testbed_release_held();
    caller.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, R"({"data":{}})");
}

}  // namespace
