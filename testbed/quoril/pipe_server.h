#pragma once
// The owner's side of the transport: serves the channels of one endpoint on
// its named pipe. The pipe is this user's only (a DACL of the user and
// SYSTEM), refuses remote clients, and is created as the first instance, so a
// process that took the name before cannot pose as the owner. All its
// instances (QZ_QUORIL_MOST_PEERS, default 64) are made at start and that
// number is the pipe's instance limit, so no other program can add one; each
// instance listens, serves, and listens again (instance_pool.h says who gets
// one when they run short). A peer refused gets a "refused" frame before the
// server hangs up.
//
// Every local program can open the pipe, so each peer is held to bounds: all
// I/O is overlapped on one completion port served by a few threads
// (QZ_QUORIL_PORT_THREADS, default 2; an idle peer costs its buffers, not a
// thread) that never run a delivery; I/O that ends at once is finished where it
// was issued, with no packet; a frame once begun must be whole
// within a deadline counted from its first byte, its body held as it arrives,
// never allocated from its claimed length; what goes to a peer waits in that
// peer's own bounded queue, so a peer that does not read delays nobody else
// and is dropped when it takes no byte within its patience (QZ_QUORIL_PATIENCE_MS,
// default 5000).
// Requests go to the channel's local subscriptions and their answers back to
// the peer; the owner's posts go to the peers that asked for them. A peer's
// post reaches the owner only, and never when it names a request. Every
// peer dropped gets a record that says why.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instance_pool.h"
#include "pipe_link.h"
#include "route.h"
#include "slim_sync.h"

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

    // Instances listening now, and of how many, summed over this process's servers.
    static int64_t listening_in_process(int64_t& instances) noexcept;

    struct peer;
    struct io_op;

private:
    struct instance;

    // skips: I/O on it that ends at once posts no packet.
    unique_handle create_instance(bool first, bool& skips) noexcept;
    static DWORD WINAPI worker_main(void* server) noexcept;
    void work_loop() noexcept;
    // error: 0, or why the operation failed.
    void completed(io_op& op, DWORD error, DWORD bytes) noexcept;
    // Listens on instance i until a listen is in flight, replacing it when it
    // cannot be listened on; every outcome leads back here.
    void listen(size_t i) noexcept;
    void connected(size_t i, DWORD error) noexcept;
    // With lock_ held: a fresh instance in place of i; false when none could be made.
    bool replace_unsafe(size_t i, std::string& record) noexcept;
    // With lock_ held: the record of a fall of the listening count, or none.
    void note_listening_unsafe(std::string& record) noexcept;
    void read_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept;
    void write_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept;
    // Drops peers whose frame or whose replies are overdue; retries lost instances.
    void sweep() noexcept;
    // Lets a closed peer go once none of its I/O is in flight.
    void release_if_done(const std::shared_ptr<peer>& who) noexcept;
    // Moves the frames of the peer's reader into frames; false with why at the
    // first that breaks the protocol (it and those after it are dropped).
    bool take_frames(peer& who, std::vector<wire::frame>& frames, std::string& why) noexcept;
    // Ends the handling of a read: says closing when asked to (its frames are handed on already).
    void handled(const std::shared_ptr<peer>& who, bool say_closing) noexcept;
    void handle(const std::shared_ptr<peer>& who, wire::frame& f) noexcept;
    void answer(const std::shared_ptr<peer>& who, wire::frame& f) noexcept;
    void broadcast(const wire::frame& f) noexcept;
    channel* find(const std::string& name) noexcept;

    const std::string endpoint_;
    std::wstring pipe_name_;
    uint32_t most_peers_ = 64;
    uint32_t write_patience_ms_ = 5000;  // QZ_QUORIL_PATIENCE_MS: a peer that takes no byte for this is dropped
    qz::framework::unique_local<void> security_;  // the pipe's security descriptor
    unique_handle port_;
    std::vector<unique_handle> workers_;
    std::vector<std::unique_ptr<instance>> instances_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> last_sweep_{0};
    testbed::slim_lock lock_;
    std::map<std::string, channel*, std::less<>> channels_;
    std::map<uint64_t, std::shared_ptr<peer>> peers_;  // connected, or closed with I/O in flight
    instance_pool pool_;                               // under lock_
    std::atomic<int64_t> listening_now_{0};            // pool_.listening(), for status
    int32_t connects_ = 0;                             // listens in flight
    bool short_noted_ = false;                         // a record said fewer than the reserve listen
    bool started_ = false;                             // every instance has had its first listen
    testbed::slim_condition drained_;                  // peers_ or connects_ went down
    uint64_t next_peer_ = 1;
};

}  // namespace quoril_testbed
