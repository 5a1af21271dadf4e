/*
 * Carries one drive query over the same bus channel in two ways so that their costs can be
 * compared: through the module's client and proxy objects, or as a hand-built message answered by
 * a handler that calls the plug-in directly. start() builds both sides and returns only once a
 * query has gone through the module. After that serve() chooses who answers on the channel, and
 * module_trip() or bare_trip() makes one blocking request. The free functions at the end forward
 * to these methods. The switch takes no lock, so one thread makes it while no trip is running.
 */
#include "round_trip.h"

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bus_peer.h"
#include "framework/win32.h"
#include "module_copies.h"
#include "platform_text.h"
#include "quoril_testbed.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/zorva_plugin_contract.h"
#include "zorva_host.h"

namespace qz_bench {

namespace da = qz::immunizer::drive_actions;
using qz::testing::bus_peer;
using qz::testing::library_object;
using qz::testing::module_library;
using json = nlohmann::json;

namespace {

constexpr wchar_t client_name[] = L"usb_immunizer_client";
constexpr wchar_t proxy_name[] = L"usb_immunizer_proxy";
constexpr wchar_t drive_path[] = L"C:\\";  // a fixed drive, on every platform the bench runs on

// The bare path takes its answer from the out parameter of execute_sync, so the registration's
// callbacks have nothing to do.
void ignore_event(const char*, const char*, void*) {}
void ignore_result(const void*, int32_t, uint64_t, void*) {}

}  // namespace

class round_trip {
public:
    bool start()
    {
        const module_library& module = module_.emplace(L"qzusbizcomm.dll");
        if (!module.handle()) return fail("qzusbizcomm.dll beside the program");
        if (!module.ready()) return fail("the module's factory");
        if (!bus_.ready() || !peer_.ready()) return fail("quoril.dll beside the program");

        // The agent's side: the proxy on the channel its host opened.
        proxy_ = module.create(proxy_name);
        if (!proxy_) return fail("the proxy object");
        if (proxy_->Init(&serv_main_) != 0) return fail("the proxy's Init (ZorvaClientPlugin.dll beside the program?)");
        // Records that the proxy now holds the channel, so a later serve(true) returns at once
        // instead of calling Init a second time.
        proxy_serving_ = true;

        // The user's side: the client object.
        client_ = module.create(client_name);
        if (!client_) return fail("the client object");
        if (client_->Init(nullptr) != 0) return fail("the client's Init");
        drives_ = static_cast<IUsbImmunizer*>(client_->GetInterface(&qz::IID_IUsbImmunizer));

        // The bare path's own instance of the plug-in.
        void* plugin = nullptr;
        if (serv_main_.get_plugin_locator()->find_plugin(zorva::zorva_client_plugin_name, &zorva::IID_ZorvaClientPlugin,
                                                         &plugin) != 0)
            return fail("ZorvaClientPlugin for the bare path");
        const zorva::client::imported_functions* const table =
            static_cast<IZorvaClientPlugin*>(plugin)->get_imported_functions(zorva::imported_functions_version);
        if (!table) return fail("the plug-in's table");
        // The table is copied into the object because bare_handler and stop() call through it
        // after this method has returned.
        table_ = *table;
        const zorva::client::listener_registration registration{1, "{}", nullptr, &ignore_event, &ignore_result};
        if (table_.create_instance(&registration, &instance_, 0) != 0) return fail("a plug-in instance");

        // The module client connects on the plug-in's events: wait until a request goes through.
        for (int attempt = 0; attempt < 3000; ++attempt) {
            if (module_round_trip(*this)) return true;
            ::Sleep(10);
        }
        return fail("a first GetDriveInfo through the module");
    }

    // The order matters: handing the channel back to the proxy first removes the bare
    // subscription, whose handler calls into instance_, before that instance is destroyed. The
    // client goes before the proxy that answers it, each with UnInit ahead of the release of its
    // object.
    void stop()
    {
        serve_with_module(*this, true);
        if (instance_) table_.destroy_instance(instance_);
        instance_ = nullptr;
        if (client_) {
            client_->UnInit();
            client_.reset();
        }
        if (proxy_) {
            proxy_->UnInit();
            proxy_.reset();
        }
    }

    bool module_trip()
    {
        // The drive's values are dropped; only the return code decides whether the trip counts as
        // done.
        drive_info info{};
        return drives_->GetDriveInfo(drive_path, &info) == 0;
    }

    bool bare_trip()
    {
        // The same message the client object builds, from the same constants:
        // nothing is composed per call that the module path does not compose.
        qz::bus::message_ref request(peer_.bus()->get_endpoint()->create_message(0));
        if (!request) return false;
        da::set_envelope(request.get(), da::request::get_drive_info);
        request->set_wstring(da::key::path, drive_path);
        request->commit();
        qz::bus::message_ref reply;
        if (qz::bus::send_request(peer_.channel(), request.get(), da::reply_timeout_ms, reply) != 0 || !reply)
            return false;
        // find_integer gives an optional, so a reply without the error field compares unequal to 0
        // and fails too. For the two drive fields presence is enough, whatever their values.
        return da::find_integer(reply.get(), da::key::error) == 0 &&
               da::find_integer(reply.get(), da::key::removable).has_value() &&
               da::find_integer(reply.get(), da::key::immunized).has_value();
    }

    void serve(bool module)
    {
        if (module == proxy_serving_) return;
        if (module) {
            // The bare handler leaves the channel before the proxy's Init, and in the other branch
            // the proxy leaves before the handler subscribes, so the two don't compete for one
            // request.
            if (bare_subscription_) peer_.channel()->unsubscribe(bare_subscription_);
            bare_subscription_ = nullptr;
            proxy_->Init(&serv_main_);
            // Real queries are the test of readiness: up to 3000 tries with 10 ms between them, so
            // reconnecting stays outside the timed loop.
            for (int attempt = 0; attempt < 3000 && !module_trip(); ++attempt) ::Sleep(10);
        } else {
            proxy_->UnInit();
            bare_subscription_ = peer_.channel()->subscribe();
            if (bare_subscription_) bare_subscription_->set_handler(&bare_handler, this, 0);
        }
        proxy_serving_ = module;
    }

private:
    bool fail(const char* what)
    {
        std::fprintf(stderr, "round trip not measured: no %s\n", what);
        return false;
    }

    // What the proxy and the module client do for get_drive_info, done bare.
    static void bare_handler(quoril::imessage* message, void* context) noexcept
    {
        auto* const self = static_cast<round_trip*>(context);
        // The handler is noexcept, so an exception that got out would end the process. One caught
        // here means that no reply is sent.
        try {
            const wchar_t* const path = da::find_wstring(message, da::key::path);
            if (!path) return;
            const std::string request = json{{"data", {{"path", testbed::utf8(path)}}}}.dump();
            const char* response = nullptr;
            const int32_t status = self->table_.execute_sync(self->instance_, "usb_immunizer.get_drive_info",
                                                             request.c_str(), 5000, &response);
            int64_t error = status;
            int64_t removable = 0, immunized = 0;
            if (status == 0) {
                // With exceptions turned off, text that isn't JSON gives a discarded value, which
                // is_object() rejects below, so it ends in the error branch.
                const json answer = json::parse(response ? response : "", nullptr, false);
                // The response belongs to the plug-in and goes back through its own table; the
                // parsed answer holds copies, so nothing below needs the text.
                self->table_.free_response(response);
                const auto data = answer.is_object() ? answer.find("data") : answer.end();
                if (data != answer.end() && data->is_object() && data->contains("removable") &&
                    data->contains("immunized")) {
                    // The booleans become integers for the bus:
                    // {"removable":true,"immunized":false} is sent as 1 and 0. A value of another
                    // type makes get<bool>() throw.
                    removable = (*data)["removable"].get<bool>();
                    immunized = (*data)["immunized"].get<bool>();
                } else {
                    // The call succeeded but its answer lacks a field; a nonzero error keeps the
                    // drive fields out of the reply, and bare_trip() then reports failure.
                    error = 13;
                }
            }
            qz::bus::message_ref reply(self->peer_.bus()->get_endpoint()->create_message(0));
            if (!reply) return;
            reply->set_integer(da::key::error, error);
            if (error == 0) {
                reply->set_integer(da::key::removable, removable);
                reply->set_integer(da::key::immunized, immunized);
            }
            reply->commit();
            message->reply(reply.get());
        } catch (...) {
        }
    }

    std::optional<module_library> module_;  // freed last, after every object went back
    quoril_testbed::control bus_;           // the agent's host loads the bus beside the program
    // Built from bus_, so it must stay declared after it.
    bus_peer peer_{bus_};
    zorva_testbed::host_serv_main serv_main_;
    library_object proxy_;
    library_object client_;
    // Obtained from client_, and not to be used once client_ is reset.
    IUsbImmunizer* drives_ = nullptr;
    zorva::client::imported_functions table_{};
    zorva::client::instance* instance_ = nullptr;
    quoril::isubscription* bare_subscription_ = nullptr;
    bool proxy_serving_ = false;
};

round_trip_ptr make_round_trip()
{
    round_trip_ptr trip(new round_trip());
    if (!trip->start()) return nullptr;  // the deleter stops what started
    return trip;
}

bool module_round_trip(round_trip& trip) { return trip.module_trip(); }
bool bare_round_trip(round_trip& trip) { return trip.bare_trip(); }
void serve_with_module(round_trip& trip, bool module) { trip.serve(module); }

void destroy(round_trip* trip)
{
    if (!trip) return;
    trip->stop();
    delete trip;
}

}  // namespace qz_bench
