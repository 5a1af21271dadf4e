#pragma once
// A peer's side of the transport: the channels of one endpoint, owned by
// another process, reached over its pipe. The connection is made on first use
// and again after it broke; a reader thread hands answers to the waiting
// requests and posts to the local subscriptions. When the owner is not there,
// nothing goes out and the send ends at once; when the connection breaks,
// every request in flight ends at once without a reply. Before anything is
// sent the pipe's server must prove to be the agent, running as this user or
// as the system (server_identity.h); another one is refused with a record
// ("connect refused", naming its process and image) and the send ends unsent
// with ERROR_ACCESS_DENIED. An owner with no room for this process says so in
// a frame; the requests in flight then end with ERROR_PIPE_BUSY, as does a
// request that found every instance busy for its whole time. Connecting
// counts against the request's own time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pipe_link.h"
#include "route.h"
#include "slim_sync.h"

namespace quoril_testbed {

// The last refusal of a transport in this process (ERROR_PIPE_BUSY,
// ERROR_ACCESS_DENIED, or 0 for none) and what it was, in words.
uint32_t last_transport_refusal(std::string& text) noexcept;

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
        // Held by the thread that writes the outbox. A sender that finds it
        // held leaves its frame to that thread, and never waits for another's write.
        testbed::slim_lock send_lock;
        testbed::slim_lock lock;  // what follows
        struct waiting {
            std::weak_ptr<reply_slot> slot;
            // The request's frame, kept to go again when the owner gives the
            // connection up; empty for a subscription.
            std::string bytes;
        };
        std::map<uint64_t, waiting> pending;
        // Frames to write, in the order of their ids, so that they reach the owner so.
        struct outgoing {
            uint64_t id = 0;  // 0: no answer expected
            std::string bytes;
            std::chrono::steady_clock::time_point deadline;
            int attempts_left = 0;  // connections it may still be tried on after this one
        };
        std::deque<outgoing> outbox;
        std::atomic<size_t> queued{0};  // outbox.size(), read without the lock
        bool dead = false;
        bool closing = false;  // the owner reads no more; ends once what it read is answered
    };
    struct reader_start {
        pipe_client* client;
        std::shared_ptr<connection> link;
    };

    // The live connection, made when there is none; null when the owner cannot
    // be reached by the deadline or is not who it must be.
    std::shared_ptr<connection> connected(std::chrono::steady_clock::time_point deadline, uint32_t& refusal) noexcept;
    // 0 when the pipe's server may be sent to; the refusal otherwise, recorded.
    uint32_t check_server(HANDLE pipe) noexcept;
    // Numbers the frame's bytes (when an answer is expected on slot) and puts
    // them on the outbox; false when the connection has died. A request's
    // bytes stay in pending too (kept: to go again); a subscription's do not.
    // No bytes: a frame that could not be made, which is not queued.
    bool enqueue(connection& c, std::string& bytes, const std::shared_ptr<reply_slot>& slot, bool kept,
                 std::chrono::steady_clock::time_point deadline, int attempts_left) noexcept;
    // Writes the outbox unless another thread does; what could not be written goes again.
    void write_queued(connection& c) noexcept;
    // A frame the connection could not take, on a new connection if it may be tried again.
    void send_again(connection& c, connection::outgoing& lost) noexcept;
    // Sends the frame (a request when slot is set) before deadline, on at most
    // attempts connections; 1 when an answer is now expected, as forward counts.
    int32_t send_frame(std::string& bytes, const std::shared_ptr<reply_slot>& slot,
                       std::chrono::steady_clock::time_point deadline, int attempts = 2) noexcept;
    // The owner read the requests up to last and no more: the later ones go again.
    void given_up(connection& c, uint64_t last) noexcept;
    // The slot of id, taken out; null when it was answered, ended or abandoned.
    static std::shared_ptr<reply_slot> take(connection& c, uint64_t id) noexcept;
    // What waits for id, taken out; false when it was answered or ended.
    static bool take_waiting(connection& c, uint64_t id, connection::waiting& taken) noexcept;
    static DWORD WINAPI reader_main(void* start) noexcept;
    void reader_loop(const std::shared_ptr<connection>& c) noexcept;
    channel* find(const std::string& name) noexcept;

    const std::string endpoint_;
    const std::wstring pipe_name_;
    testbed::slim_lock connect_lock_;  // one connection attempt at a time
    testbed::slim_lock lock_;
    std::shared_ptr<connection> current_;
    std::map<std::string, channel*, std::less<>> channels_;
    std::set<std::string, std::less<>> watched_;
    std::atomic<uint64_t> next_id_{1};
    bool closed_ = false;
    // Every connection whose reader runs, so that close() ends and waits for all.
    std::set<connection*> live_;
    testbed::slim_condition readers_done_;
};

}  // namespace quoril_testbed
