#pragma once
// A peer's side of the transport: the channels of one endpoint, owned by
// another process, reached over its pipe. The connection is made on first use
// and again after it broke; a reader thread hands answers to the waiting
// requests and posts to the local subscriptions. When the owner is not there,
// nothing goes out and the send ends at once; when the connection breaks,
// every request in flight ends at once without a reply. Before anything is
// sent the pipe's server must prove to run as this user or as the system
// (server_identity.h); another one is refused with a record ("connect
// refused", error 5) and the send ends unsent, as when no owner is there.
// Connecting counts against the request's own time.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pipe_link.h"
#include "route.h"

namespace quoril_testbed {

class pipe_client final : public route {
public:
    explicit pipe_client(std::string endpoint);
    ~pipe_client() override;
    pipe_client(const pipe_client&) = delete;
    pipe_client& operator=(const pipe_client&) = delete;

    void reach(channel* reached);
    // Ends the connection and waits for its reader; requests in flight end.
    void close() noexcept;

    int32_t forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept override;
    void watch(channel& of) noexcept override;

private:
    struct connection {
        connection(unique_handle pipe, unique_handle stop_event) noexcept
            : stop(std::move(stop_event)), link(std::move(pipe), stop.get())
        {
        }
        unique_handle stop;
        pipe_link link;
        unique_handle thread;
        std::mutex lock;
        std::map<uint64_t, std::weak_ptr<reply_slot>> pending;
        bool dead = false;
    };
    struct reader_start {
        pipe_client* client;
        std::shared_ptr<connection> link;
    };

    // The live connection, made when there is none; null when the owner cannot
    // be reached by the deadline or is not who it must be.
    std::shared_ptr<connection> connected(std::chrono::steady_clock::time_point deadline) noexcept;
    // 0 when the pipe's server may be sent to; the refusal otherwise, recorded.
    uint32_t check_server(HANDLE pipe) noexcept;
    // Registers the slot under a new id; 0 when the connection has died.
    uint64_t expect_answer(connection& c, const std::shared_ptr<reply_slot>& slot) noexcept;
    // The slot of id, taken out; null when it was answered, ended or abandoned.
    static std::shared_ptr<reply_slot> take(connection& c, uint64_t id) noexcept;
    static DWORD WINAPI reader_main(void* start) noexcept;
    void reader_loop(const std::shared_ptr<connection>& c) noexcept;
    channel* find(const std::string& name) noexcept;

    const std::string endpoint_;
    const std::wstring pipe_name_;
    std::mutex connect_lock_;  // one connection attempt at a time
    std::mutex lock_;
    std::shared_ptr<connection> current_;
    std::map<std::string, channel*, std::less<>> channels_;
    std::set<std::string, std::less<>> watched_;
    uint64_t next_id_ = 1;
    bool closed_ = false;
};

}  // namespace quoril_testbed
