// The module-service client plug-in (ZorvaClientPlugin.dll): its function
// table, an instance with its events and their threads, synchronous calls,
// and the tear-down the module makes.
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "check_support.h"
#include "factory_owners.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace qzpeercheck {

namespace {

using qz::framework::unique_module;
using testbed::factory_object;
namespace client = zorva::client;

// lists_module looks for this name in the established event. The method names in the execute_sync
// rule spell the same prefix out as literals, so a change here has to be made there as well.
constexpr const char* module_name = "usb_immunizer";
// Handed to the plug-in with each execute_sync call. It has to stay well below the deadline of the
// rule's process, 60 seconds by default, or a slow answer would be reported as a hang and not as a
// status.
constexpr uint32_t module_timeout_ms = 5000;

outcome exports(const std::wstring& path)
{
    findings found;
    const unique_module module = load_peer(path, found);
    if (!module) return found.result();
    for (const char* name : {"QzCreateObject", "QzDestroyObject"})
        found.require(::GetProcAddress(module.get(), name) != nullptr, std::string("no export ") + name);
    found.note("QzCreateObject and QzDestroyObject exported");
    return found.result();
}

// The plug-in as the host's locator hands it out, and its table as the module copies it.
struct plugin_table {
    // The table's functions live in the plug-in's library, so they may be called only while this
    // is held. An instance has to be destroyed first, which is why callers declare it after the
    // plugin_table.
    factory_object<IZorvaClientPlugin> plugin;
    // Value-initialised, so every entry is null until a table has been copied, and the bool
    // conversion below is false for a plug-in that gave none.
    client::imported_functions table{};

    // Does not throw when the plug-in or its table is missing. It records the finding and stops
    // there, leaving an empty plugin or an empty table, so callers must test the object before
    // they use it.
    plugin_table(const std::wstring& path, findings& found)
    {
        step("QzCreateObject ZorvaClientPlugin");
        plugin = factory_object<IZorvaClientPlugin>(path.c_str(), zorva::zorva_client_plugin_name,
                                                    zorva::IID_ZorvaClientPlugin);
        if (!found.require(static_cast<bool>(plugin), "QzCreateObject(\"ZorvaClientPlugin\") gave no plug-in (status " +
                                                          std::to_string(plugin.status()) + ")"))
            return;
        step("get_imported_functions(2)");
        const client::imported_functions* const given =
            plugin->get_imported_functions(zorva::imported_functions_version);
        if (!found.require(given != nullptr, "get_imported_functions(2) returned null")) return;
        // Copied by value, so later calls do not go back through the pointer the plug-in returned.
        table = *given;
        found.require(table.create_instance && table.destroy_instance && table.connect && table.execute_sync &&
                          table.free_response,
                      "the table lacks an entry the module calls");
    }
    // True once a table has been copied that can both make an instance and give one back.
    explicit operator bool() const noexcept { return table.create_instance && table.destroy_instance; }
};

outcome table(const std::wstring& path)
{
    findings found;
    const plugin_table plugin(path, found);
    // Tests the plug-in alone and not the table, so the two questions below are still asked when
    // the table is null or incomplete.
    if (!plugin.plugin) return found.result();
    step("GetInterface with an unknown identifier");
    found.require(plugin.plugin->GetInterface(&unknown_id) == nullptr, "the plug-in answers an unknown identifier");
    step("get_imported_functions(99)");
    // Either answer is accepted for a version other than 2. It is only written into the evidence.
    const bool other_version = plugin.plugin->get_imported_functions(99) != nullptr;
    found.note(std::string("a version-2 table with create_instance, destroy_instance, connect, execute_sync and "
                           "free_response; version 99 ") +
               (other_version ? "also gives a table" : "gives null"));
    return found.result();
}

// What the instance's callbacks saw.
struct listener {
    // Where create_instance hands the instance out, read by the callbacks as the
    // module's own do (its connect needs it).
    client::instance* instance = nullptr;
    // Raised by on_event on whatever thread the plug-in uses. connected_instance waits for this
    // one before it calls connect, and for the next one after.
    signal available;
    signal established;
    // Set by the teardown rule once destroy_instance has returned. From then on each callback adds
    // to after_destroy, which must stay 0.
    std::atomic<bool> destroyed{false};
    // The counters are atomic because callbacks may come on several threads at once, while the
    // rule's own thread reads them.
    std::atomic<int> after_destroy{0};
    std::atomic<int> before_instance{0};
    std::atomic<int> null_texts{0};
    // Guards threads and names, which the callbacks change and the events rule reads while the
    // instance is still alive.
    std::mutex lock;
    // A set, so its size is the number of different threads that delivered events, however many
    // events each one brought.
    std::set<DWORD> threads;
    std::vector<std::string> names;
};

// True for text such as {"data":{"modules":["usb_immunizer"]}}. Every other shape, text that is
// not JSON included, gives false and does not throw.
bool lists_module(const char* data)
{
    // The last argument turns parse exceptions off. Bad text gives a discarded value, which is not
    // an object and so fails the next test. That test also has to come before the indexing, since
    // a const json must not be indexed with a missing key.
    const nlohmann::json parsed = nlohmann::json::parse(data, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object()) return false;
    // A missing "modules" becomes a JSON null, which the array test below turns down.
    const nlohmann::json& modules = parsed["data"].value("modules", nlohmann::json());
    if (!modules.is_array()) return false;
    for (const nlohmann::json& each : modules) {
        // An entry that is no string spoils the list only when it comes before the match: [5,
        // "usb_immunizer"] gives false, ["usb_immunizer", 5] gives true.
        if (!each.is_string()) return false;
        if (each.get<std::string>() == module_name) return true;
    }
    return false;
}

// Called by the plug-in on its own threads, with the listener as context. The listener therefore
// has to outlive the instance, and the rules declare it before the instance so that it is
// destroyed later.
void on_event(const char* name, const char* data, void* context) noexcept
{
    auto& heard = *static_cast<listener*>(context);
    if (heard.destroyed) ++heard.after_destroy;
    if (!heard.instance) ++heard.before_instance;
    // Counted and dropped, because building a string or parsing JSON from a null pointer is not
    // allowed. The events rule fails when the count is not 0.
    if (!name || !data) {
        ++heard.null_texts;
        return;
    }
    // Strings, containers and JSON can throw, and an exception leaving a noexcept function ends
    // the process. A swallowed one loses that event, and a lost event that was needed shows as a
    // wait that runs out.
    try {
        {
            const std::lock_guard guard(heard.lock);
            heard.threads.insert(::GetCurrentThreadId());
            // Only the first 16 names are kept, so a chatty plug-in cannot swell the evidence.
            // Later events still raise their signals below.
            if (heard.names.size() < 16) heard.names.emplace_back(name);
        }
        const std::string event = name;
        if (event == "zorva.connection_available") heard.available.raise();
        // Runs after the lock is released, so parsing does not hold up other callbacks. An
        // established event that does not list the module raises nothing, and the wait goes on for
        // a later one that does.
        if (event == "zorva.modules_connection_established" && lists_module(data)) heard.established.raise();
    } catch (...) {
    }
}

// The rules make synchronous calls only, so a result delivered here is ignored, apart from
// counting one that arrives after the instance is gone.
void on_result(const void*, client::zorva_error_code, uint64_t, void* context) noexcept
{
    auto& heard = *static_cast<listener*>(context);
    if (heard.destroyed) ++heard.after_destroy;
}

// An instance given back through the table's destroy_instance.
struct instance_give_back {
    using handle = client::instance*;
    client::destroy_instance_fn destroy = nullptr;
    // Null means that no instance is held, so a create_instance that hands nothing out leaves
    // nothing to give back.
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    // Calls into the plug-in's library, so the instance must be closed before the plugin_table
    // releases that library.
    void close(handle target) const noexcept { destroy(target); }
};
using held_instance = qz::framework::unique_resource<instance_give_back>;

// An instance made as the module's init makes it, connected as its events ask.
held_instance connected_instance(const plugin_table& plugin, listener& heard, findings& found)
{
    // Carries the listener's address as context and the two callbacks. This struct ends with the
    // function while the instance lives on in the caller, so what the callbacks rely on later has
    // to sit in heard.
    const client::listener_registration registration{1, "{}", &heard, &on_event, &on_result};
    step("create_instance");
    // The instance is written straight into heard, so a callback that runs while create_instance
    // is still at work can already find it there.
    const client::zorva_error_code status = plugin.table.create_instance(&registration, &heard.instance, 0);
    client::instance* const made = heard.instance;
    // Wrapped before the status is looked at, so an instance that comes along with an error status
    // is given back all the same.
    held_instance instance(made, instance_give_back{plugin.table.destroy_instance});
    if (!found.require(status == 0 && made,
                       "create_instance returned " + std::to_string(status) + (made ? "" : " and no instance")))
        return instance;
    step("waiting for zorva.connection_available");
    // The wait is bounded, and running out of time is a finding. Each early return from here still
    // hands the live instance to the caller, who checks found.failed() and destroys it.
    if (!found.require(heard.available.wait(),
                       "no zorva.connection_available event within " + std::to_string(wait_bound_ms / 1000) + " s"))
        return instance;
    step("connect");
    const client::zorva_error_code connected = plugin.table.connect(instance.get(), 0);
    // A 0 from connect only says that the call was accepted. The connection counts as made when
    // the established event names the module, which is what the next wait is for.
    if (!found.require(connected == 0, "connect returned " + std::to_string(connected))) return instance;
    step("waiting for zorva.modules_connection_established listing usb_immunizer");
    found.require(heard.established.wait(), "no zorva.modules_connection_established listing usb_immunizer within " +
                                                std::to_string(wait_bound_ms / 1000) + " s");
    return instance;
}

outcome events(const std::wstring& path)
{
    findings found;
    const plugin_table plugin(path, found);
    if (!plugin) return found.result();
    listener heard;
    // Declared after plugin and heard, so on every way out the instance is destroyed first and
    // neither its callbacks nor its destroy function outlive what they use.
    held_instance instance = connected_instance(plugin, heard, found);
    if (!found.failed()) {
        found.require(heard.before_instance == 0, "a callback ran before create_instance handed out the instance");
        found.require(heard.null_texts == 0, "an event came with a null name or data text");
        // The instance is still alive here and events may still come in, so the names and threads
        // are read under the same lock that on_event takes.
        const std::lock_guard guard(heard.lock);
        std::string names;
        for (const std::string& name : heard.names) names += (names.empty() ? "" : ", ") + name;
        found.note("events " + names + " on " + std::to_string(heard.threads.size()) + " thread(s), " +
                   (heard.threads.count(::GetCurrentThreadId()) ? "the caller's among them" : "not the caller's"));
    }
    step("destroy_instance");
    // Stands outside the block above, so the instance is also given back when connecting failed
    // part of the way.
    instance.reset();
    return found.result();
}

// A module call as module_execute_sync makes it; the response goes back through free_response.
std::string execute(const plugin_table& plugin, client::instance* target, const char* method,
                    client::zorva_error_code& status)
{
    // Starts as null, so a call that sets no response yields an empty text.
    const char* response = nullptr;
    status = plugin.table.execute_sync(target, method, "{\"data\":{}}", module_timeout_ms, &response);
    // Copied before the release, because the text belongs to the plug-in and must not be read once
    // free_response has had it.
    std::string text = response ? response : "";
    if (status == 0 && response) plugin.table.free_response(response);
    return text;
}

// The response form: "data", or "error" with a numeric "code" and a "message" text.
bool response_form(const std::string& text)
{
    // Parsed without exceptions, so an empty or broken response is simply not of the form. This
    // also runs on the caller threads, where an escaping exception would end the process.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return false;
    // The presence of "data" is enough, whatever its type or content.
    if (parsed.contains("data")) return true;
    const nlohmann::json& error = parsed.value("error", nlohmann::json());
    // The object test must come first, since value() throws on anything else.
    // {"error":{"code":5,"message":"x"}} passes, while a code written as the text "5" does not.
    return error.is_object() && error.value("code", nlohmann::json()).is_number() &&
           error.value("message", nlohmann::json()).is_string();
}

outcome execute_sync(const std::wstring& path)
{
    findings found;
    const plugin_table plugin(path, found);
    if (!plugin) return found.result();
    listener heard;
    held_instance instance = connected_instance(plugin, heard, found);
    if (!found.failed()) {
        constexpr int threads = 4;
        std::atomic<int> good{0};
        // Written by every caller thread under sample_lock, so the evidence shows whichever call
        // finished last. Once the threads are joined it is read without the lock.
        std::string sample;
        std::mutex sample_lock;
        step("execute_sync usb_immunizer.get_autorun_feature_info from " + std::to_string(threads) + " threads");
        std::vector<std::thread> callers;
        // The callers share one instance and one table, so this checks that execute_sync may be
        // entered from several threads at once. Capturing by reference is sound because all of
        // them are joined before these locals go.
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([&] {
                client::zorva_error_code status = 0;
                const std::string text =
                    execute(plugin, instance.get(), "usb_immunizer.get_autorun_feature_info", status);
                if (status == 0 && response_form(text)) ++good;
                const std::lock_guard guard(sample_lock);
                sample = "status " + std::to_string(status) + ", response " + shown(text.c_str());
            });
        for (std::thread& caller : callers) caller.join();
        found.require(good == threads, "a call did not answer 0 with a response of the form {\"data\"} or "
                                       "{\"error\": {\"code\", \"message\"}}: " +
                                           sample);
        client::zorva_error_code status = 0;
        step("execute_sync of an unknown method");
        // An unknown method may be refused in two ways, by a status other than 0 or by a
        // well-formed response. Only a 0 with a response of another shape is a finding.
        const std::string refused = execute(plugin, instance.get(), "usb_immunizer.qzpeercheck_no_such_method", status);
        found.require(status != 0 || response_form(refused),
                      "an unknown method answers 0 with " + shown(refused.c_str()));
        found.note(sample + "; an unknown method gives status " + std::to_string(status));
    }
    step("destroy_instance");
    instance.reset();
    return found.result();
}

outcome teardown(const std::wstring& path)
{
    findings found;
    // The proxy's Init and UnInit twice: the instance, then the plug-in, then the library.
    for (int cycle = 1; cycle <= 2 && !found.failed(); ++cycle) {
        // Made anew in each cycle, so the second one shows whether the plug-in can be created
        // again after it was fully given back.
        plugin_table plugin(path, found);
        if (!plugin) break;
        listener heard;
        held_instance instance = connected_instance(plugin, heard, found);
        step("destroy_instance (cycle " + std::to_string(cycle) + ")");
        instance.reset();
        // Set only now that destroy_instance has returned. A callback delivered while it was still
        // running is allowed and is not counted.
        heard.destroyed = true;
        step("QzDestroyObject, FreeLibrary (cycle " + std::to_string(cycle) + ")");
        plugin.plugin.reset();
        // Checked after the plug-in has gone as well, so callbacks made during its own destruction
        // count too. heard is still in scope here, which keeps the context pointer of such a late
        // callback valid.
        found.require(heard.after_destroy == 0, "a callback ran after destroy_instance returned");
    }
    step("after the tear-down");
    found.note("destroy_instance, QzDestroyObject, FreeLibrary, twice; no callback after destroy_instance returned");
    return found.result();
}

}  // namespace

// The rules run in the order listed, each in its own process, so none of them can count on
// anything an earlier one has set up.
std::vector<rule> module_service_rules()
{
    return {
        {"module_service.exports", peer_kind::module_service, true, &exports},
        {"module_service.table", peer_kind::module_service, true, &table},
        {"module_service.events", peer_kind::module_service, true, &events},
        {"module_service.execute_sync", peer_kind::module_service, true, &execute_sync},
        {"module_service.teardown", peer_kind::module_service, true, &teardown},
    };
}

}  // namespace qzpeercheck
