/*
 * Turns an application's configuration into shared channels, pipes and a bus, and answers lookups
 * on them. configure copies what the caller's enumerators give, creates the channels, starts a
 * server or client per endpoint and attaches these to the channels as routes; a bus later comes
 * back to find_channel with its application's name. One lock guards both maps, and end_routes lets
 * go of it while pipes end. Entries are not erased from either map, so channel and bus pointers
 * handed out stay valid after unconfigure.
 */
#include "library.h"

#include <algorithm>
#include <new>

#include "framework/win32.h"
#include "message.h"
#include "platform_text.h"
#include "testbed_log.h"
#include "testbed_script.h"

namespace quoril_testbed {

namespace {

// Enumerators are trusted only this far, so a broken one cannot loop forever.
constexpr uint64_t most_elements = 4096;

// A std::string must not be built from a null pointer, so null becomes a visible word in the
// described lines.
std::string text_of(const char* text) { return text ? text : "(null)"; }

// The tag decides which member of the value is read; with an unknown tag neither is touched and
// only the tag's number is printed.
std::string value_text(const quoril::config_value& value)
{
    if (value.tag == quoril::config_value::integer_tag) return "int:" + std::to_string(value.value.integer);
    if (value.tag == quoril::config_value::text_tag) return "text:" + text_of(value.value.text);
    return "tag:" + std::to_string(value.tag);
}

// Reads config the way the framework does and copies everything.
bool read_configuration(quoril::ibus_config3& config, application& app)
{
    // Lines and channels are gathered here and moved into app only on success; routes go straight
    // into app, so a caller that gets false must drop it.
    std::vector<std::string> lines;
    std::vector<std::string> channels;
    lines.push_back(std::string("first_switch ") + (config.get_first_switch() ? "1" : "0"));

    uint64_t index = 0;
    const char* name = nullptr;
    while (index < most_elements && config.next_channel(&index, &name)) {
        lines.push_back("channel " + text_of(name));
        // A null name still leaves its line in the description but adds no channel.
        if (name) channels.emplace_back(name);
    }
    index = 0;
    const char *channel = nullptr, *endpoint = nullptr, *target = nullptr, *owner = nullptr;
    int32_t kind = 0;
    quoril::config_value parameter{};
    while (index < most_elements && config.next_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter)) {
        lines.push_back("endpoint_channel " + text_of(channel) + " " + text_of(endpoint) + " " + std::to_string(kind) +
                        " " + value_text(parameter));
        if (channel) channels.emplace_back(channel);
    }
    index = 0;
    while (index < most_elements &&
           config.next_owned_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter, &target, &owner)) {
        lines.push_back("owned_endpoint_channel " + text_of(channel) + " " + text_of(endpoint) + " " +
                        std::to_string(kind) + " " + value_text(parameter) + " " + text_of(target) + " " +
                        text_of(owner));
        if (channel) channels.emplace_back(channel);
        // Without an owner or with an empty endpoint there is no route: the channel stays
        // reachable inside this process, but no pipe is made for it. The target is only described.
        if (channel && endpoint && owner && *endpoint) app.routes.push_back({channel, endpoint, owner});
    }
    index = 0;
    const wchar_t* desktop = nullptr;
    while (index < most_elements && config.next_desktop(&index, &desktop))
        lines.push_back("desktop " + (desktop ? testbed::utf8(desktop) : std::string("(null)")));
    lines.push_back(std::string("second_switch ") + (config.get_second_switch() ? "1" : "0"));

    if (channels.empty()) return false;  // an application on no channel is refused
    app.described = std::move(lines);
    app.channels = std::move(channels);
    return true;
}

}  // namespace

void* bus::GetInterface(const qz::interface_id* iid) noexcept
{
    if (!iid) return nullptr;
    // The result is a void pointer, so the cast must pick the exact base first: ibus and the
    // identity lie at different addresses in the same object.
    if (qz::same_id(*iid, quoril::IID_ibus)) return static_cast<quoril::ibus*>(this);
    if (qz::same_id(*iid, qz::IID_IQzBaseInterface)) return identity();
    return nullptr;
}

quoril::ibus_endpoint* bus::get_endpoint() noexcept { return take(scripted().failing_endpoints) ? nullptr : this; }

quoril::imessage* bus::create_message(uint32_t) noexcept
{
    if (take(scripted().failing_messages)) return nullptr;
    // The requested kind is ignored, and a failed allocation gives null instead of an exception,
    // which could not leave a noexcept method.
    return new (std::nothrow) message();
}

quoril::ichannel* bus::get_channel(const char* name) noexcept
{
    if (take(scripted().failing_channels)) return nullptr;
    // The application's name goes along so that find_channel can limit the answer to the channels
    // that application configured.
    return name ? library_.find_channel(application_, name) : nullptr;
}

// The bus only stores the reference, so it can be built before the maps declared after it exist.
library::library() : process_bus_(*this, std::string()) {}

void* library::GetInterface(const qz::interface_id* iid) noexcept
{
    // Both identifiers get the same pointer here, unlike a bus, whose identity has an address of
    // its own.
    if (iid && (qz::same_id(*iid, quoril::IID_iquoril) || qz::same_id(*iid, qz::IID_IQzBaseInterface)))
        return static_cast<quoril::iquoril*>(this);
    return nullptr;
}

uintptr_t library::configure(const char* name, quoril::ibus_config3* given) noexcept
{
    log_call("configure", text_of(name));
    if (!name || !given) return 0;
    auto* const config = static_cast<quoril::ibus_config3*>(given->GetInterface(&quoril::IID_ibus_config3));
    if (!config) return 0;
    try {
        application read;
        // The caller's enumerators run before the lock is taken, so they may call into the
        // library. A refused configuration also leaves the application's earlier one untouched.
        if (!read_configuration(*config, read)) return 0;
        std::unique_lock guard(lock_);
        for (const std::string& channel_name : read.channels) {
            // Channels are shared by name: one that another application or open_channel created is
            // reused, and a name listed twice is created once.
            if (channels_.find(channel_name) == channels_.end())
                channels_.emplace(channel_name, std::make_unique<channel>(channel_name));
        }
        application& app = applications_[name];
        // Old pipes end before new ones start, as both may use the same endpoint. The lock is
        // released in between; app stays a valid reference because map entries are not erased.
        end_routes(app, guard);
        // The owner serves its channels on the endpoint's pipe; any other
        // application reaches them over it.
        std::map<std::string, std::shared_ptr<pipe_server>> servers;
        std::map<std::string, std::shared_ptr<pipe_client>> clients;
        for (const owned_route& r : read.routes) {
            // This lookup cannot miss: read_configuration lists the channel of each route among
            // the channels, and those were created above.
            channel* const reached = channels_.find(r.channel)->second.get();
            if (r.owner == name) {
                // Channels are grouped by endpoint: two owned channels on one endpoint share a
                // single server, and two on different endpoints get one each.
                auto& server = servers[r.endpoint];
                if (!server) server = std::make_shared<pipe_server>(r.endpoint);
                server->serve(reached);
            } else {
                auto& client = clients[r.endpoint];
                if (!client) client = std::make_shared<pipe_client>(r.endpoint);
                client->reach(reached);
            }
        }
        for (auto& [endpoint, server] : servers) {
            // Servers start only after their channels are registered through serve. If one fails,
            // those already started are stopped and the clients go with the local map.
            if (server->start() != 0) {
                for (auto& started : app.served) started->stop();
                app.served.clear();
                return 0;  // the pipe is somebody else's: this process is not the owner
            }
            app.served.push_back(server);
        }
        for (auto& [endpoint, client] : clients) app.reached.push_back(client);
        // Routes are attached only once every server has started, so a failed start leaves no
        // channel pointing at a stopped pipe.
        for (const owned_route& r : read.routes) {
            channel* const reached = channels_.find(r.channel)->second.get();
            if (r.owner == name) {
                for (auto& [endpoint, server] : servers)
                    if (endpoint == r.endpoint) reached->set_route(server, true);
            } else {
                reached->set_route(clients[r.endpoint], false);
            }
        }
        // The bus is made once per application and kept when it is configured again, so pointers
        // from an earlier configure still hold.
        if (!app.own_bus) app.own_bus = std::make_unique<bus>(*this, name);
        app.channels = std::move(read.channels);
        app.described = std::move(read.described);
        app.routes = std::move(read.routes);
        app.configured = true;
        // This is the address of the bus object itself; get_bus returns its IQzBaseInterface,
        // which lies elsewhere in the object.
        return reinterpret_cast<uintptr_t>(app.own_bus.get());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Must be called with guard locked and returns with it locked, but other threads can change the
// maps' contents in between.
void library::end_routes(application& app, std::unique_lock<testbed::slim_lock>& guard) noexcept
{
    std::vector<std::shared_ptr<pipe_server>> served;
    std::vector<std::shared_ptr<pipe_client>> reached;
    // Swapping the lists out under the lock leaves them empty, so another thread that enters
    // during the unlocked stretch does not end the same pipes again.
    served.swap(app.served);
    reached.swap(app.reached);
    for (const auto& [name, each] : channels_) {
        for (const auto& server : served) each->clear_route(server.get());
        for (const auto& client : reached) each->clear_route(client.get());
    }
    // Their threads may deliver meanwhile: the lock is not held while they end.
    guard.unlock();
    for (const auto& server : served) server->stop();
    for (const auto& client : reached) client->close();
    guard.lock();
}

void library::unconfigure(const char* name) noexcept
{
    log_call("unconfigure", text_of(name));
    if (!name) return;
    std::unique_lock guard(lock_);
    const auto found = applications_.find(std::string_view(name));
    if (found == applications_.end()) return;
    // Cleared before end_routes releases the lock, so get_bus and find_channel already refuse the
    // application while its pipes end. The entry keeps its bus and its described lines.
    found->second.configured = false;
    end_routes(found->second, guard);
}

IQzBaseInterface* library::get_bus(const char* name) noexcept
{
    if (take(scripted().failing_buses)) return nullptr;
    // The process's bus is a member that lives as long as the library, so it is answered without
    // the lock.
    if (!name) return scripted().process_bus_hidden.load() ? nullptr : process_bus_.identity();
    const std::lock_guard guard(lock_);
    const auto found = applications_.find(std::string_view(name));
    if (found == applications_.end() || !found->second.configured) return nullptr;
    return found->second.own_bus->identity();
}

// Skips the per-application check and claims the channel on each call. The map keeps ownership, so
// the caller must not delete the result; running out of memory throws.
channel* library::open_channel(const std::string& name)
{
    const std::lock_guard guard(lock_);
    auto found = channels_.find(name);
    if (found == channels_.end()) found = channels_.emplace(name, std::make_unique<channel>(name)).first;
    found->second->claim();
    return found->second.get();
}

channel* library::find_channel(const std::string& application_name, const char* name) noexcept
{
    const std::lock_guard guard(lock_);
    const auto found = channels_.find(std::string_view(name));
    if (found == channels_.end()) return nullptr;
    // Existence alone is not enough for a named application: if a lists x and b lists y, a gets
    // null for y although the channel exists.
    if (application_name.empty()) return found->second.get();
    const auto app = applications_.find(application_name);
    if (app == applications_.end() || !app->second.configured) return nullptr;
    const auto& reachable = app->second.channels;
    return std::find(reachable.begin(), reachable.end(), name) == reachable.end() ? nullptr : found->second.get();
}

std::vector<std::string> library::described(const char* name) const
{
    const std::lock_guard guard(lock_);
    const auto found = applications_.find(std::string_view(name ? name : ""));
    // Returns a copy, so the caller can walk the lines without the lock. Whether the application
    // is still configured does not matter here.
    return found == applications_.end() ? std::vector<std::string>() : found->second.described;
}

uint32_t library::filter_subscription(const quoril::isubscription* subscription, const char* key,
                                      const char* value) noexcept
{
    const std::lock_guard guard(lock_);
    for (const auto& [name, each] : channels_)
        if (const uint32_t status = each->filter(subscription, key, value); status != ERROR_NOT_FOUND) return status;
    return ERROR_NOT_FOUND;
}

library& the_library() noexcept
{
    // Built on the first call, and only once even when several threads arrive together.
    static library instance;
    return instance;
}

}  // namespace quoril_testbed
