// The generic module client against a table of functions owned by the test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/log_dll.h"
#include "jurnix_capture.h"
#include "module_service/module_specific_zorva_client.h"
#include "record_checks.h"

namespace {

using namespace qz::testing;

using zorva::json;
using zorva::module_result;
using zorva::client::imported_functions;
using zorva::client::instance;
using zorva::client::listener_registration;
using zorva::client::zorva_error_code;

// What the fake plug-in answers and what it saw.
struct fake_plugin {
    // The three statuses script the matching functions: 0 lets the call succeed, anything else is
    // returned as it stands.
    zorva_error_code create_status = 0;
    zorva_error_code send_status = 0;
    zorva_error_code connect_status = 0;
    // When unset, fake_execute still reports success but hands out a null text, which is a
    // different case from an empty string.
    std::optional<std::string> response;
    int creates = 0;
    int destroys = 0;
    int connects = 0;
    int sends = 0;
    int frees = 0;
    uint32_t timeout = 0;
    // Method, request and timeout hold the latest call and are overwritten by the next one.
    std::string method;
    std::string request;
    // A copy of what the client registered. fake_destroy uses its callback and context to call
    // back into the client.
    listener_registration registration{};
    // Raised from inside destroy_instance: the plug-in may call back until it returns.
    std::string event_during_destroy;
};
fake_plugin fake;
// An opaque, non-null handle. The fakes ignore their instance argument, so nothing reads through
// this pointer as an instance.
instance* const fake_instance = reinterpret_cast<instance*>(&fake);

// The registration is kept before the status is looked at, so a test can inspect it even when
// creation fails. On failure the out pointer is left untouched.
zorva_error_code fake_create(const listener_registration* registration, instance** out, uint32_t)
{
    ++fake.creates;
    fake.registration = *registration;
    if (fake.create_status != 0) return fake.create_status;
    *out = fake_instance;
    return 0;
}
// The event is raised from inside the call, while the client is still waiting for its instance to
// be destroyed. It goes through the registration of the most recent create.
void fake_destroy(instance*)
{
    ++fake.destroys;
    if (!fake.event_during_destroy.empty())
        fake.registration.event_callback(fake.event_during_destroy.c_str(), "{\"data\":{}}", fake.registration.context);
}
zorva_error_code fake_connect(instance*, uint32_t)
{
    ++fake.connects;
    return fake.connect_status;
}
// The arguments are recorded before a scripted failure returns, so sends counts failed calls too.
// The text handed out belongs to fake.response and stays valid until a test assigns a new
// response.
zorva_error_code fake_execute(instance*, const char* method, const char* request, uint32_t timeout, const char** out)
{
    ++fake.sends;
    fake.method = method;
    fake.request = request;
    fake.timeout = timeout;
    if (fake.send_status != 0) return fake.send_status;
    *out = fake.response ? fake.response->c_str() : nullptr;
    return 0;
}
// Counting is enough here: the text is owned by fake.response, so there is no memory to give back.
void fake_free(const char*) { ++fake.frees; }

// The entries are positional. Tests that need a missing function copy this table and null one
// entry, which leaves the shared one intact.
const imported_functions full_table{&fake_create, &fake_destroy, &fake_connect, &fake_execute, nullptr, &fake_free};

// Each report is flattened to one string, such as "usb_immunizer:up" or
// "usb_immunizer/drive_immunized/{}", so a test can compare kind, content, order and number in a
// single expectation. There is no lock, because the tests using it raise events on their own
// thread.
class recording_observer final : public zorva::module_specific_zorva_client_observer {
public:
    void on_module_connection_changed(const std::string& module, bool connected) override
    {
        changes.push_back(module + (connected ? ":up" : ":down"));
    }
    void on_module_event(const std::string& module, const std::string& event, const module_result& data) override
    {
        events.push_back(module + "/" + event + "/" + data->dump());
    }
    std::vector<std::string> changes;
    std::vector<std::string> events;
};

constexpr const char* established = "{\"data\":{\"modules\":[\"usb_immunizer\"]}}";

// The names must match the function names in the log records exactly, because messages_of picks
// the records by them.
constexpr wchar_t execute_function[] = L"zorva::module_specific_zorva_client::module_execute_sync";
constexpr wchar_t init_function[] = L"zorva::module_specific_zorva_client::init";
constexpr wchar_t event_function[] = L"zorva::module_specific_zorva_client::on_event";
// The record expected first from every get_drive_info call with empty parameters, whether the call
// then succeeds or fails.
const logged request_record{level::info, LR"(request: [usb_immunizer.get_drive_info][{"data":{}}])"};

class ModuleClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake is global, so counters and scripted answers would otherwise carry over from the
        // test before.
        fake = fake_plugin{};
        // Records are written while the logging library is bound.
        ASSERT_TRUE(log_.ready());
        binding_.acquire();
        // Cleared last, so a test starts with no records, including any written while binding.
        log_.clear();
    }
    // The tests hold their clients as locals, which are gone before TearDown runs. What a client
    // writes while it is destroyed is therefore still written with the library bound.
    void TearDown() override { binding_.release(); }

    // Initialised and, when asked, connected by the service's event.
    std::unique_ptr<zorva::module_specific_zorva_client> make(bool connect,
                                                              const imported_functions& table = full_table)
    {
        auto client = std::make_unique<zorva::module_specific_zorva_client>();
        EXPECT_EQ(client->init(table, "usb_immunizer", &observer), 0);
        // The event is fed in by hand, as the plug-in would through its callback. It carries the
        // module's name in its list, which is what makes the client count as connected.
        if (connect) client->on_event("zorva.modules_connection_established", established);
        // This drops the ":up" report just caused, so a test sees the changes of its own events
        // alone. Module events are not cleared here.
        observer.changes.clear();
        return client;
    }

    recording_observer observer;
    jurnix::capture log_;
    logging::log_dll_ref binding_;
};

TEST(Expected, ReadingTheOtherSideThrows)
{
    // An expected holds either a value or an error. This one holds the error 3, so asking for its
    // value must throw, and the one below is the reverse case.
    const stdext::expected<int, int> error = stdext::make_unexpected(3);
    EXPECT_THROW(error.value(), stdext::bad_expected_access);
    EXPECT_STREQ(stdext::bad_expected_access().what(), "bad expected access");
    const stdext::expected<int, int> value(4);
    EXPECT_THROW(value.error(), stdext::bad_expected_access);
}

TEST_F(ModuleClient, DecodesResponses)
{
    struct row {
        const char* response;  // null: the plug-in hands out a null text
        int code;              // 0: success with the data below
        const char* text;      // the error's message, or the data's text
    };
    // A data object wins over an error beside it: the second row succeeds with {"b":2} despite
    // code 5. Data that is present but no object gives 11. Otherwise the error needs a numeric or
    // boolean code and a text message. The code is cut to an integer, so 7.9 reads as 7 and true
    // as 1, while the string "5" is refused with 13.
    const row rows[] = {
        {R"({"data":{"a":1}})", 0, R"({"a":1})"},
        {R"({"error":{"code":5,"message":"m"},"data":{"b":2}})", 0, R"({"b":2})"},
        {R"({"data":[1]})", 11, "response not object"},
        {R"({"data":null})", 11, "response not object"},
        {R"({"error":{"code":5,"message":"five"}})", 5, "five"},
        {R"({"error":{"code":-2,"message":"minus"}})", -2, "minus"},
        {R"({"error":{"code":7.9,"message":"float"}})", 7, "float"},
        {R"({"error":{"code":true,"message":"bool"}})", 1, "bool"},
        {R"({"error":{"code":"5","message":"text code"}})", 13, "invalid json data"},
        {R"({"error":{"code":5}})", 13, "invalid json data"},
        {R"({"error":{"code":5,"message":3}})", 13, "invalid json data"},
        {R"({"error":"x"})", 13, "invalid json data"},
        // A zero code would be a failure that reads as success.
        {R"({"error":{"code":0,"message":"zero"}})", 13, "invalid json data"},
        {R"({"error":{"code":false,"message":"zero"}})", 13, "invalid json data"},
        {R"({"data":{}} {"data":{}})", 13, "invalid json data"},
        {"not json", 13, "invalid json data"},
        {"[1]", 13, "invalid json data"},
        {"", 13, "invalid json data"},
        {nullptr, 13, "invalid json data"},
    };
    // One client serves all the rows, so an answer that cannot be decoded must leave it usable for
    // the next call.
    auto client = make(true);
    for (const row& r : rows) {
        SCOPED_TRACE(r.response ? r.response : "(null)");
        fake.response = r.response ? std::optional<std::string>(r.response) : std::nullopt;
        const int frees_before = fake.frees;
        log_.clear();
        const module_result result = client->module_execute_sync("get_drive_info", json::object(), 5000);
        // A null answer is logged like an empty one, as "response: []".
        const std::string text = r.response ? r.response : "";
        // Widening byte by byte is enough because the responses in the table are plain ASCII. A
        // row with other characters would need a real conversion here.
        std::vector<logged> records{request_record,
                                    {level::info, L"response: [" + std::wstring(text.begin(), text.end()) + L"]"}};
        // Data of the wrong kind has a record of its own, and every other failure shares one. A
        // success writes just the request and the response.
        if (r.code == 11) records.push_back({level::error, L"response data is not an object"});
        else if (r.code != 0) records.push_back({level::error, L"error getting response data"});
        EXPECT_EQ(messages_of(log_, execute_function), records);
        if (r.code == 0) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->dump(), r.text);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code.value(), r.code);
            // Error categories are compared by identity, so the address is checked. The number
            // alone would not tell whose error 5 it is.
            EXPECT_EQ(&result.error().code.category(), &winapi::details::win_error());
            EXPECT_EQ(result.error().message, r.text);
        }
        // A text that was handed out is given back exactly once, even when it cannot be decoded,
        // and a null one is not given back at all.
        EXPECT_EQ(fake.frees - frees_before, r.response ? 1 : 0);
    }
}

TEST_F(ModuleClient, SendsTheFullMethodAndCompactUtf8Request)
{
    auto client = make(true);
    fake.response = R"({"data":{}})";
    // The largest timeout that fits in 32 bits goes through unchanged; SendStatusRules covers the
    // next value up. In the request the backslash is doubled while the two bytes of the accented
    // letter stay as they are.
    ASSERT_TRUE(client->module_execute_sync("get_drive_info", json{{"path", "E:\\\xC3\xA9"}}, 0xFFFFFFFFull));
    EXPECT_EQ(fake.method, "usb_immunizer.get_drive_info");
    EXPECT_EQ(fake.request, "{\"data\":{\"path\":\"E:\\\\\xC3\xA9\"}}");
    EXPECT_EQ(fake.timeout, 0xFFFFFFFFu);

    // Texts longer than the buffers they are composed in arrive and are written whole.
    const std::string method(300, 'm'), path(400, 'p');
    // Cleared so that the record at index 0 below is the request of the long call, not that of the
    // short one before it.
    log_.clear();
    ASSERT_TRUE(client->module_execute_sync(method, json{{"path", path}}, 5000));
    EXPECT_EQ(fake.method, "usb_immunizer." + method);
    const std::string request = R"({"data":{"path":")" + path + R"("}})";
    EXPECT_EQ(fake.request, request);
    const std::string text = "request: [" + fake.method + "][" + request + "]";
    EXPECT_EQ(messages_of(log_, execute_function).at(0), (logged{level::info, std::wstring(text.begin(), text.end())}));
}

TEST_F(ModuleClient, SendStatusRules)
{
    // A client can be initialised with this table and even connect. The gap shows when something
    // is sent.
    imported_functions no_execute = full_table;
    no_execute.execute_sync = nullptr;
    struct row {
        bool connected;
        bool has_execute;
        uint64_t timeout;
        zorva_error_code send_status;
        int code;
    };
    // Each row lets one condition fail: no connection gives 4, no execute function gives 3, and a
    // timeout of 0x100000000, one more than 32 bits hold, gives 9. In the last row the plug-in
    // itself fails, and its 1460 is passed on as it is.
    const row rows[] = {
        {false, true, 5000, 0, 4},
        {true, false, 5000, 0, 3},
        {true, true, 0x100000000ull, 0, 9},
        {true, true, 5000, 1460, 1460},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        // The client of the row before was destroyed when its iteration ended, so its calls do not
        // show in the fresh counters.
        fake = fake_plugin{};
        fake.send_status = r.send_status;
        auto client = make(r.connected, r.has_execute ? full_table : no_execute);
        log_.clear();
        const module_result result = client->module_execute_sync("get_drive_info", json::object(), r.timeout);
        // The message is the same for all the causes, and the code in the result is what tells
        // them apart. No response record is written, since there was no answer.
        EXPECT_EQ(messages_of(log_, execute_function),
                  (std::vector<logged>{request_record, {level::error, L"sending request failed"}}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code.value(), r.code);
        EXPECT_EQ(result.error().message, "sending request failed");
        // The first three rows are refused before the plug-in is called. Just the row with a
        // status of its own reaches it.
        EXPECT_EQ(fake.sends, r.send_status != 0 ? 1 : 0);
    }
}

TEST_F(ModuleClient, ParamsThatCannotBeSerialisedGive13)
{
    auto client = make(true);
    // The byte 0xFF cannot occur in UTF-8, so the request cannot be written as JSON. The call ends
    // with 13, the code also used for answers that cannot be read, and the plug-in is not called.
    const module_result result = client->module_execute_sync("get_drive_info", json{{"path", "\xFF"}}, 5000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code.value(), 13);
    EXPECT_EQ(fake.sends, 0);
}

TEST_F(ModuleClient, InitFailuresGive31)
{
    // Without a destroy function init refuses to create anything, although the create function is
    // there: an instance made now could not be destroyed later.
    imported_functions no_destroy = full_table;
    no_destroy.destroy_instance = nullptr;
    imported_functions no_create = full_table;
    no_create.create_instance = nullptr;
    for (const imported_functions* table : {&no_destroy, &no_create}) {
        fake = fake_plugin{};
        log_.clear();
        zorva::module_specific_zorva_client client;
        // The caller gets 31 whatever the cause. The cause itself, 3 for a missing function or the
        // plug-in's own status, is found in the log record.
        EXPECT_EQ(client.init(*table, "usb_immunizer", &observer), 31);
        EXPECT_EQ(fake.creates, 0);
        EXPECT_EQ(messages_of(log_, init_function),
                  (std::vector<logged>{{level::error, L"instance::create zorva_error_code=3"}}));
    }
    fake = fake_plugin{};
    // Here the table is complete and the plug-in refuses, so the create function is called and the
    // registration can be inspected afterwards.
    fake.create_status = 5;
    log_.clear();
    {
        zorva::module_specific_zorva_client client;
        EXPECT_EQ(client.init(full_table, "usb_immunizer", &observer), 31);
        EXPECT_EQ(messages_of(log_, init_function),
                  (std::vector<logged>{{level::error, L"instance::create zorva_error_code=5"}}));
        EXPECT_EQ(fake.registration.kind, 1u);
        EXPECT_STREQ(fake.registration.options, "{}");
        // Connected by an event, still without an instance: nothing is sent.
        client.on_event("zorva.modules_connection_established", established);
        const module_result result = client.module_execute_sync("get_drive_info", json::object(), 5000);
        // The event has set the connected state, so the refusal is 3 for the missing instance and
        // not 4 for a missing connection.
        EXPECT_EQ(result.error().code.value(), 3);
    }
    // Checked after the inner block, when the client's destructor has run: an instance that was
    // not created must not be destroyed.
    EXPECT_EQ(fake.destroys, 0);
}

TEST_F(ModuleClient, HandlesEvents)
{
    struct row {
        bool connected_before;
        const char* name;
        const char* data;
        bool connected_after;
        const char* change;  // the one connection report, or null
        const char* event;   // the one module event, or null
        // How often the client asked the plug-in to connect while handling the event.
        int connects;
    };
    // A list counts when it sits under "data" and names the module; a number ahead of the name, as
    // in [1,"usb_immunizer"], makes it count as not naming it. The modules_ events concern the
    // client just when they list its module. Plain zorva.connection_suspended applies to it in any
    // case, and its data may even be no JSON.
    const row rows[] = {
        {false, "zorva.modules_connection_established", R"({"data":{"modules":["other","usb_immunizer"]}})", true,
         "usb_immunizer:up", nullptr, 0},
        {false, "zorva.modules_connection_established", R"({"data":{"modules":[1,"usb_immunizer"]}})", false, nullptr,
         nullptr, 0},
        {false, "zorva.modules_connection_established", R"({"data":{"modules":"usb_immunizer"}})", false, nullptr,
         nullptr, 0},
        {false, "zorva.modules_connection_established", R"({"modules":["usb_immunizer"]})", false, nullptr, nullptr, 0},
        {true, "zorva.modules_connection_established", established, true, "usb_immunizer:up", nullptr, 0},
        {true, "zorva.modules_connection_suspended", R"({"data":{"modules":["other"]}})", true, nullptr, nullptr, 0},
        {true, "zorva.modules_connection_suspended", established, false, "usb_immunizer:down", nullptr, 0},
        {true, "zorva.connection_suspended", "not json", false, "usb_immunizer:down", nullptr, 0},
        {false, "zorva.connection_available", "not json", false, nullptr, nullptr, 1},
        {false, "usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})", false, nullptr,
         R"(usb_immunizer/drive_immunized/{"path":"E:\\"})", 0},
        {false, "usb_immunizer.drive_immunized", R"({"data":[1]})", false, nullptr, "usb_immunizer/drive_immunized/[1]",
         0},
        {false, "usb_immunizer.drive_immunized", "{}", false, nullptr, nullptr, 0},
        // One character after the dot is no module event, nor a service event.
        {false, "usb_immunizer.x", R"({"data":{}})", false, nullptr, nullptr, 0},
        {true, "zorvax.connection_suspended", "{}", true, nullptr, nullptr, 0},
        {true, "zorva.other", "{}", true, nullptr, nullptr, 0},
        // The other state before each event: only the three connection events
        // write it (and report it even when it does not change).
        {true, "zorva.modules_connection_established", R"({"data":{"modules":["other"]}})", true, nullptr, nullptr, 0},
        {false, "zorva.modules_connection_established", "not json", false, nullptr, nullptr, 0},
        {false, "zorva.modules_connection_suspended", established, false, "usb_immunizer:down", nullptr, 0},
        {true, "zorva.modules_connection_suspended", "not json", true, nullptr, nullptr, 0},
        {false, "zorva.connection_suspended", "{}", false, "usb_immunizer:down", nullptr, 0},
        {true, "zorva.connection_available", "{}", true, nullptr, nullptr, 1},
        {true, "usb_immunizer.drive_immunized", R"({"data":{"path":"E:\\"}})", true, nullptr,
         R"(usb_immunizer/drive_immunized/{"path":"E:\\"})", 0},
        {false, "zorva.other", "{}", false, nullptr, nullptr, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.data);
        fake = fake_plugin{};
        auto client = make(r.connected_before);
        // make has already cleared the connection reports, and this clears the module events,
        // since the observer is shared by all the rows.
        observer.events.clear();
        client->on_event(r.name, r.data);
        // State and report are checked separately, because an event may report a connection state
        // that was already in force.
        EXPECT_EQ(client->connected(), r.connected_after);
        EXPECT_EQ(observer.changes, r.change ? std::vector<std::string>{r.change} : std::vector<std::string>{});
        EXPECT_EQ(observer.events, r.event ? std::vector<std::string>{r.event} : std::vector<std::string>{});
        EXPECT_EQ(fake.connects, r.connects);
    }
}

TEST_F(ModuleClient, EventFailuresAreWritten)
{
    // The create and destroy functions are still there, so init succeeds and the gap shows when
    // the service offers a connection.
    imported_functions no_connect = full_table;
    no_connect.connect = nullptr;
    struct row {
        const char* name;
        const char* data;
        zorva_error_code connect_status;
        const imported_functions* table;
        const wchar_t* record;
    };
    // Module events fail on their data: "{}" has no "data" member and the other text is no JSON,
    // and both give the same record. The connection rows log the plug-in's status 7, or 3 where
    // the function is missing.
    const row rows[] = {
        {"usb_immunizer.drive_immunized", "{}", 0, &full_table, L"event data is not an object"},
        {"usb_immunizer.drive_immunized", "not json", 0, &full_table, L"event data is not an object"},
        {"zorva.connection_available", "{}", 7, &full_table, L"connect err=7"},
        {"zorva.connection_available", "{}", 0, &no_connect, L"connect err=3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.data);
        fake = fake_plugin{};
        fake.connect_status = r.connect_status;
        auto client = make(false, *r.table);
        observer.events.clear();
        log_.clear();
        client->on_event(r.name, r.data);
        std::vector<logged> errors;
        // Info records are left out of the comparison. What remains must be exactly one error, so
        // a failure logged twice would fail the row.
        for (const logged& record : messages_of(log_, event_function))
            if (record.at != level::info) errors.push_back(record);
        EXPECT_EQ(errors, (std::vector<logged>{{level::error, r.record}}));
        // A failed event is logged and goes no further: the observer hears nothing and the state
        // stays as it was.
        EXPECT_TRUE(observer.events.empty());
        EXPECT_FALSE(client->connected());
    }
}

// The old instance's callbacks may run until destroy_instance returns: they
// still find the module name and observer they were registered with.
TEST_F(ModuleClient, ARepeatedInitDestroysTheOldInstanceBeforeTakingTheNewObserver)
{
    zorva::module_specific_zorva_client client;
    ASSERT_EQ(client.init(full_table, "usb_immunizer", &observer), 0);
    recording_observer later;
    // The event comes up inside the second init, when that destroys the first instance. If the new
    // observer were already in place, the event would land in later.
    fake.event_during_destroy = "usb_immunizer.drive_immunized";
    ASSERT_EQ(client.init(full_table, "usb_immunizer", &later), 0);
    // later is declared after client and so is destroyed before it. Without this line the client's
    // own destruction would raise the event at an observer that no longer exists.
    fake.event_during_destroy.clear();
    EXPECT_EQ(fake.creates, 2);
    // Both instances were created and just the first is gone, since client is still alive at this
    // point.
    EXPECT_EQ(fake.destroys, 1);
    EXPECT_EQ(observer.events, std::vector<std::string>{"usb_immunizer/drive_immunized/{}"});
    EXPECT_TRUE(later.events.empty());
}

TEST_F(ModuleClient, WithoutObserverEventsOnlyLog)
{
    zorva::module_specific_zorva_client client;
    // A missing observer is no error for init, unlike a missing create or destroy function.
    ASSERT_EQ(client.init(full_table, "usb_immunizer", nullptr), 0);
    client.on_event("zorva.connection_available", "{}");
    client.on_event("zorva.modules_connection_established", established);
    client.on_event("usb_immunizer.drive_immunized", R"({"data":{}})");
    // Without an observer the client does not act on connection events either: it asks for no
    // connection, and the event that lists its module does not make it connected.
    EXPECT_EQ(fake.connects, 0);
    EXPECT_FALSE(client.connected());
}

TEST_F(ModuleClient, CallbacksDuringDestructionStillFindTheClient)
{
    fake.event_during_destroy = "usb_immunizer.drive_immunized";
    // The client is destroyed right here. The fake raises the event from inside destroy_instance,
    // so the module name and the observer must still be in place while the destructor runs.
    make(false).reset();
    EXPECT_EQ(fake.destroys, 1);
    EXPECT_EQ(observer.events, std::vector<std::string>{"usb_immunizer/drive_immunized/{}"});
}

TEST(EventPrefix, SplitsAndListsModules)
{
    using zorva::module_specific_zorva_client;
    // What follows the prefix and its dot is returned if it has at least two characters. A single
    // character, another separator or a text shorter than the prefix gives an empty string, which
    // stands for no match.
    EXPECT_EQ(module_specific_zorva_client::strip_event_prefix("zorva.ab", "zorva"), "ab");
    EXPECT_EQ(module_specific_zorva_client::strip_event_prefix("zorva.a", "zorva"), "");
    EXPECT_EQ(module_specific_zorva_client::strip_event_prefix("zorvaxab", "zorva"), "");
    EXPECT_EQ(module_specific_zorva_client::strip_event_prefix("zorv", "zorva"), "");
    EXPECT_FALSE(module_specific_zorva_client::is_module_listed("m", json::parse(R"({"modules":[]})")));
    // The function takes the content of "data", not the whole event. A number after the match does
    // no harm, while one ahead of it in HandlesEvents keeps the module from being found.
    EXPECT_TRUE(module_specific_zorva_client::is_module_listed("m", json::parse(R"({"modules":["a","m",1]})")));
}

}  // namespace
