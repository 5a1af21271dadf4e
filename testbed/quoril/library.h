#pragma once
// The library's process-wide state: applications, their buses, and the
// channels every bus of this process shares.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel.h"
#include "pipe_client.h"
#include "pipe_server.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "slim_sync.h"

namespace quoril_testbed {

class library;

// An object's IQzBaseInterface as a base of its own, so that its address is not
// that of the object's primary interface: a peer must ask GetInterface.
class object_identity : public IQzBaseInterface {
public:
    IQzBaseInterface* identity() noexcept { return this; }

protected:
    ~object_identity() = default;
};

// One bus: the process's, or that of a configured application. A bus object
// stays allocated while the library is loaded, so borrowed pointers hold.
class bus final : public quoril::ibus, public quoril::ibus_endpoint, public object_identity {
public:
    // application empty: the process's bus, which reaches every channel.
    bus(library& owner, std::string application) : library_(owner), application_(std::move(application)) {}

    void* GetInterface(const qz::interface_id* iid) noexcept override;
    quoril::ibus_endpoint* get_endpoint() noexcept override;
    quoril::imessage* create_message(uint32_t kind) noexcept override;
    quoril::ichannel* get_channel(const char* name) noexcept override;

private:
    library& library_;
    const std::string application_;
};

// A channel of an owned endpoint: served here when the application is its owner.
struct owned_route {
    std::string channel;
    std::string endpoint;
    std::string owner;
};

// What configure read, copied.
struct application {
    std::unique_ptr<bus> own_bus;
    bool configured = false;
    std::vector<std::string> channels;   // every channel the application may reach
    std::vector<std::string> described;  // the configuration as read, one line per element
    std::vector<owned_route> routes;
    // The pipes the application serves and the owners it reaches, while configured.
    std::vector<std::shared_ptr<pipe_server>> served;
    std::vector<std::shared_ptr<pipe_client>> reached;
};

class library final : public quoril::iquoril {
public:
    library();

    void* GetInterface(const qz::interface_id* iid) noexcept override;
    uintptr_t configure(const char* application, quoril::ibus_config3* config) noexcept override;
    void unconfigure(const char* application) noexcept override;
    IQzBaseInterface* get_bus(const char* application) noexcept override;

    // The channel of that name, created when missing.
    channel* open_channel(const std::string& name);
    // The channel when application (empty: the process) may reach it.
    channel* find_channel(const std::string& application, const char* name) noexcept;
    std::vector<std::string> described(const char* application) const;
    // set_filter of a subscription of any channel; ERROR_NOT_FOUND when none has it open.
    uint32_t filter_subscription(const quoril::isubscription* subscription, const char* key,
                                 const char* value) noexcept;

private:
    // Takes the application's pipes off their channels and ends them.
    void end_routes(application& app, std::unique_lock<testbed::slim_lock>& guard) noexcept;

    mutable testbed::slim_lock lock_;
    bus process_bus_;
    std::map<std::string, application, std::less<>> applications_;
    std::map<std::string, std::unique_ptr<channel>, std::less<>> channels_;
};

library& the_library() noexcept;

}  // namespace quoril_testbed
