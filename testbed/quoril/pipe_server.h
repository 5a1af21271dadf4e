#pragma once
// The owner's side of the transport: serves the channels of one endpoint on
// its named pipe. The pipe is this user's only (a DACL of the user and
// SYSTEM), refuses remote clients, and is created as the first instance, so a
// process that took the name before cannot pose as the owner. Each peer gets
// a thread that reads its frames; requests go to the channel's local
// subscriptions and their answers back to the peer; posts go to the peers
// that asked for them. A peer that breaks the protocol is disconnected.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pipe_link.h"
#include "route.h"

namespace quoril_testbed {

class pipe_server final : public route, public std::enable_shared_from_this<pipe_server> {
public:
    explicit pipe_server(std::string endpoint);
    ~pipe_server();
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    void serve(channel* served);
    // 0 once the pipe exists and is listened on; the Windows error otherwise.
    uint32_t start() noexcept;
    // Ends the listener and every peer and waits for their threads.
    void stop() noexcept;

    int32_t forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept override;

private:
    struct peer {
        peer(unique_handle pipe, std::shared_ptr<unique_handle> stop, uint64_t number) noexcept
            : stop_event(std::move(stop)), link(std::move(pipe), stop_event->get()), number(number)
        {
        }
        // A late answer may reach a peer after the server went: the event stays with it.
        const std::shared_ptr<unique_handle> stop_event;
        pipe_link link;
        const uint64_t number;
        std::set<std::string> watched;  // under the server's lock
        std::atomic<int32_t> in_flight{0};
        std::atomic<bool> done{false};
        unique_handle thread;
    };
    struct peer_start {
        pipe_server* server;
        std::shared_ptr<peer> who;
    };

    unique_handle create_instance(bool first) noexcept;
    static DWORD WINAPI listen_main(void* server) noexcept;
    void listen_loop() noexcept;
    static DWORD WINAPI peer_main(void* start) noexcept;
    void peer_loop(const std::shared_ptr<peer>& who) noexcept;
    // False with why when the peer broke the protocol.
    bool handle(const std::shared_ptr<peer>& who, wire::frame& f, std::string& why) noexcept;
    void answer(const std::shared_ptr<peer>& who, wire::frame& f) noexcept;
    void broadcast(const wire::frame& f, const peer* except) noexcept;
    channel* find(const std::string& name) noexcept;

    const std::string endpoint_;
    std::wstring pipe_name_;
    std::shared_ptr<unique_handle> stop_;
    void* security_ = nullptr;  // the pipe's security descriptor (LocalAlloc'd)
    unique_handle pending_;     // the instance the listener waits on
    unique_handle listener_;
    std::mutex lock_;
    std::map<std::string, channel*, std::less<>> channels_;
    std::vector<std::shared_ptr<peer>> peers_;
    uint64_t next_peer_ = 1;
};

}  // namespace quoril_testbed
