#pragma once
// The owner's side of the transport: serves the channels of one endpoint on
// its named pipe. The pipe is this user's only (a DACL of the user and
// SYSTEM), refuses remote clients, and is created as the first instance, so a
// process that took the name before cannot pose as the owner.
//
// Every local program can open the pipe, so each peer is held to bounds: all
// I/O is overlapped on one completion port served by a few threads (an idle
// peer costs its buffers, not a thread); at most a set number of peers are
// connected at once (QZ_QUORIL_MOST_PEERS, default 64), the one over it is
// refused; a frame once begun must be whole within a deadline, its body held
// as it arrives, never allocated from its claimed length; what goes to a peer
// waits in that peer's own bounded queue, so a peer that does not read delays
// nobody else and is dropped when it takes nothing within its patience.
// Requests go to the channel's local subscriptions and their answers back to
// the peer; the owner's posts go to the peers that asked for them. A peer's
// post reaches the owner only, and never when it names a request. Every
// peer dropped gets a record that says why.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipe_link.h"
#include "route.h"

namespace quoril_testbed {

class pipe_server final : public route, public std::enable_shared_from_this<pipe_server> {
public:
    explicit pipe_server(std::string endpoint);
    ~pipe_server() override;
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    void serve(channel* served);
    // 0 once the pipe exists and is listened on; the Windows error otherwise.
    uint32_t start() noexcept;
    // Stops listening, cancels every peer's I/O and waits for it and for the
    // port's threads; answers that come later go nowhere.
    void stop() noexcept;

    int32_t forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept override;

    struct peer;
    struct io_op;

private:
    struct listener;

    unique_handle create_instance(bool first) noexcept;
    static DWORD WINAPI worker_main(void* server) noexcept;
    void work_loop() noexcept;
    // error: 0, or why the operation failed.
    void completed(io_op& op, DWORD error, DWORD bytes) noexcept;
    void listen(listener& l) noexcept;
    void connected(listener& l, DWORD error) noexcept;
    void read_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept;
    void write_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept;
    // Drops peers whose frame or whose replies are overdue.
    void sweep() noexcept;
    // Lets a closed peer go once none of its I/O is in flight.
    void release_if_done(const std::shared_ptr<peer>& who) noexcept;
    // False with why when the peer broke the protocol.
    bool handle(const std::shared_ptr<peer>& who, wire::frame& f, std::string& why) noexcept;
    void answer(const std::shared_ptr<peer>& who, wire::frame& f) noexcept;
    void broadcast(const wire::frame& f) noexcept;
    channel* find(const std::string& name) noexcept;

    const std::string endpoint_;
    std::wstring pipe_name_;
    uint32_t most_peers_ = 64;
    qz::framework::unique_local<void> security_;  // the pipe's security descriptor
    unique_handle port_;
    std::vector<unique_handle> workers_;
    std::vector<std::unique_ptr<listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> last_sweep_{0};
    std::mutex lock_;
    std::map<std::string, channel*, std::less<>> channels_;
    std::map<uint64_t, std::shared_ptr<peer>> peers_;  // connected, or closed with I/O in flight
    int32_t listening_ = 0;                            // listeners with a connect in flight
    std::condition_variable drained_;                  // peers_ or listening_ went down
    uint64_t next_peer_ = 1;
    std::atomic<uint32_t> open_peers_{0};  // connected and not closed
};

}  // namespace quoril_testbed
