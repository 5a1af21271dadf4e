#include "pipe_server.h"

#include <algorithm>
#include <cwchar>
#include <deque>
#include <new>
#include <set>
#include <vector>

#include "channel.h"
#include "reply_slot.h"
#include "testbed_log.h"

namespace quoril_testbed {

namespace {

constexpr DWORD pipe_buffer_bytes = 16 * 1024;
constexpr DWORD read_chunk_bytes = 4096;
// Requests of one peer in progress at once (a client process multiplexes all
// its threads on one connection); more are answered as unanswered.
constexpr int32_t most_in_flight = 256;
constexpr uint32_t default_most_peers = 64;
// A frame begun must be whole within this.
constexpr uint64_t frame_deadline_ms = 5000;
// A peer must take a byte of what waits for it within this, or it is dropped.
constexpr uint32_t default_write_patience_ms = 5000;
// What may wait for one peer; a peer that lets more pile up is dropped.
constexpr size_t most_queued_bytes = 4u << 20;
// Frames that wait for a peer are joined into writes of at most this.
constexpr size_t most_bytes_per_write = 64 * 1024;
// One write call gives the pipe at most this; the rest follows as it is taken.
constexpr size_t most_bytes_per_write_call = pipe_buffer_bytes / 4;
// A refused peer that does not hang up after its refusal is let go after this.
constexpr uint64_t refusal_patience_ms = 2000;
// Threads on the port. They only do I/O and hand deliveries to the pool: under
// Wine a read completes on the thread that issued it, once that thread waits,
// and every thread waiting on the port wakes for each packet.
constexpr uint32_t default_port_threads = 2;
// Reads of one peer that end at once served in a row before the rest goes
// through the port, so that a peer that keeps sending shares the thread.
constexpr int most_reads_in_a_row = 8;
constexpr DWORD sweep_every_ms = 250;
// Stopping waits this long for cancelled I/O (it ends at once; the bound is for safety).
constexpr DWORD drain_patience_ms = 10000;

// A number the environment sets between low and high, or fallback.
uint32_t setting(const wchar_t* name, uint32_t fallback, unsigned long low, unsigned long high) noexcept
{
    wchar_t text[16] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, text, 16);
    if (length == 0 || length >= 16) return fallback;
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(text, &end, 10);
    return end && *end == 0 && value >= low && value <= high ? static_cast<uint32_t>(value) : fallback;
}

std::string error_text(DWORD error) { return std::to_string(error); }

}  // namespace

struct pipe_server::io_op : OVERLAPPED {
    enum class kind { connect, read, write } what;
    void* owner;  // the instance or the peer
    io_op(kind k, void* o) noexcept : OVERLAPPED{}, what(k), owner(o) {}
    void reset() noexcept { static_cast<OVERLAPPED&>(*this) = OVERLAPPED{}; }
};

namespace {

// Since a tick of another thread's, which may be later than this one's now.
uint64_t elapsed(uint64_t now, uint64_t since) noexcept { return now > since ? now - since : 0; }

}  // namespace

struct pipe_server::instance {
    explicit instance(size_t n) noexcept : number(n) {}
    const size_t number;
    unique_handle pipe;
    io_op io{io_op::kind::connect, this};
    // I/O that ends at once posts no packet: its caller finishes it.
    bool skips = false;
};

struct pipe_server::peer {
    peer(HANDLE p, bool skipping, size_t at, uint64_t n, bool refused) noexcept
        : pipe(p), skips(skipping), slot(at), number(n), refusing(refused)
    {
    }

    const HANDLE pipe;  // the instance's, which outlives the peer's I/O
    const bool skips;   // the instance's
    const size_t slot;  // the instance
    const uint64_t number;
    const bool refusing;            // told it is refused; served nothing, gone when it hangs up
    std::string name;               // for records
    std::set<std::string> watched;  // under the server's lock
    std::atomic<int32_t> in_flight{0};
    std::atomic<uint64_t> last_activity{::GetTickCount64()};
    std::atomic<size_t> owed{0};       // bytes that wait for it
    std::atomic<int32_t> handling{0};  // reads whose frames are being handed to the channels
    const uint64_t began = ::GetTickCount64();

    // The one read in flight, and what its bytes make.
    io_op read_io{io_op::kind::read, this};
    char chunk[read_chunk_bytes];
    wire::frame_reader reader;
    std::vector<wire::frame> frames;       // the read's, while they are handed on; their room kept
    std::atomic<uint64_t> frame_began{0};  // tick of a frame's first byte, 0 between frames

    // What was sent while another thread held the lock: whoever holds it next
    // queues it for writing, so that no sender waits for another's write.
    testbed::slim_lock sent_lock;
    std::vector<std::string> sent;      // under sent_lock
    std::vector<std::string> taking;    // under lock: what was sent, on its way to the queue; its room kept
    std::atomic<size_t> sent_count{0};  // sent.size(), read without the lock

    testbed::slim_lock lock;  // what follows; held through a guard, which queues what was sent
    io_op write_io{io_op::kind::write, this};
    std::deque<std::string> queue;
    size_t written = 0;  // of queue.front()
    bool writing = false;
    uint64_t write_began = 0;         // of the write in flight: each one is progress
    std::atomic<uint64_t> taken{0};   // bytes it has taken in all
    int32_t outstanding = 0;          // I/O in flight
    std::atomic<bool> closed{false};  // also read without the lock, as a hint
    std::atomic<bool> closing_hint{false};
    // Broke the protocol after frames that are still being answered: it goes
    // when it hangs up, or a while after they are written; what it sends
    // meanwhile is not read.
    std::atomic<bool> draining{false};
    std::string drain_why;
    uint64_t drained_at = 0;  // when all it was owed had been written
    // Asked to give way: its read ends, it is told which requests were read,
    // and it drains (an idle peer may have a request on its way).
    bool closing = false;
    uint64_t last_read_id = 0;  // of the requests read; the reader's own

    // Holds the lock; on leaving, queues and writes what was sent meanwhile.
    class guard {
    public:
        explicit guard(peer& held) noexcept : held_(held) { held_.lock.lock(); }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        ~guard() { held_.unlock_taking_sent(); }

    private:
        peer& held_;
    };
    // With lock held; gives it back. Until nothing sent waits or another
    // thread holds the lock (which then does the same), what was sent goes on
    // the queue: a sender that did not get the lock left its bytes to this one.
    void unlock_taking_sent() noexcept
    {
        for (;;) {
            std::string record;
            if (sent_count.load() > 0) take_sent_unsafe(record);
            lock.unlock();
            if (!record.empty()) log_call("disconnect", record);
            if (sent_count.load() == 0 || !lock.try_lock()) return;
        }
    }
    // With lock held: what was sent onto the queue, and its writes issued.
    void take_sent_unsafe(std::string& record) noexcept
    {
        {
            const std::lock_guard sent_guard(sent_lock);
            taking.swap(sent);
            sent_count = 0;
        }
        if (closed) {
            owed = 0;
        } else {
            try {
                for (std::string& bytes : taking) queue.push_back(std::move(bytes));
            } catch (const std::bad_alloc&) {
                close_unsafe("out of memory", record);
            }
        }
        taking.clear();
        write_next_unsafe(record);
    }

    // Nothing in flight for it and nothing owed: it may give way to a newcomer.
    // 0 when it may not; else when it was last active. Under the lock, which
    // a write holds until what it gave the pipe is no longer owed: a peer that
    // has read its last answer is seen idle.
    uint64_t idle_since() noexcept
    {
        const guard held(*this);
        if (closed.load()) return 1;  // going already: the first to give way, at no cost
        // Frames of a read that are still being handed on do not count: were it
        // to give way meanwhile, they are served all the same, and the peer is
        // told they were read.
        if (refusing || closing_hint.load() || in_flight.load() != 0 || owed.load() != 0) return 0;
        return std::max<uint64_t>(last_activity.load(), 1);
    }

    // With lock held: ends the peer; false when it had ended already.
    bool close_unsafe(const std::string& why, std::string& record) noexcept
    {
        if (closed) return false;
        closed = true;
        queue.clear();
        owed = 0;
        // Pending reads and writes end now; the peer learns that it was dropped.
        ::CancelIoEx(pipe, nullptr);
        ::DisconnectNamedPipe(pipe);
        try {
            record = name + ": " + why;
        } catch (...) {
        }
        return true;
    }
    // Gives way without losing a request that is on its way: the read in
    // flight ends, and read_done tells the peer what was read.
    void give_way(const std::string& why) noexcept
    {
        {
            const guard held(*this);
            if (closed || refusing || draining) {
                // Going already, or owed nothing it will read.
            } else {
                try {
                    drain_why = why;
                } catch (...) {
                }
                closing = true;
                closing_hint = true;
                ::CancelIoEx(pipe, &read_io);
                return;
            }
        }
        close(why);
    }
    void close(const std::string& why) noexcept
    {
        std::string record;
        bool closed_now = false;
        {
            const guard held(*this);
            closed_now = close_unsafe(why, record);
        }
        if (closed_now) log_call("disconnect", record);
    }
    // With lock held: bytes of queue.front() taken.
    void wrote_unsafe(DWORD bytes) noexcept
    {
        written += bytes;
        taken += bytes;
        owed -= bytes;
        if (bytes > 0) last_activity = ::GetTickCount64();
        if (written >= queue.front().size()) {
            queue.pop_front();
            written = 0;
        }
    }
    // With lock held: the queue's next writes, until one is in flight.
    void write_next_unsafe(std::string& record) noexcept
    {
        while (!closed && !writing && !queue.empty()) {
            if (!write_one_unsafe(record)) return;
        }
    }
    // With lock held: one write; true when it ended at once and the next may follow.
    bool write_one_unsafe(std::string& record) noexcept
    {
        // What has piled up behind a write in flight goes out in one.
        if (written == 0) {
            try {
                while (queue.size() > 1 && queue.front().size() + queue[1].size() <= most_bytes_per_write) {
                    queue.front() += queue[1];
                    queue.erase(queue.begin() + 1);
                }
            } catch (const std::bad_alloc&) {
            }
        }
        write_io.reset();
        const std::string& front = queue.front();
        // No more than a part of the pipe's buffer at once, so that every byte
        // the peer takes ends a write soon and counts as progress.
        const DWORD size = static_cast<DWORD>(std::min<size_t>(front.size() - written, most_bytes_per_write_call));
        const BOOL done_now = ::WriteFile(pipe, front.data() + written, size, nullptr, &write_io);
        if (!done_now && ::GetLastError() != ERROR_IO_PENDING) {
            close_unsafe("write failed (" + error_text(::GetLastError()) + ")", record);
            return false;
        }
        if (done_now && skips) {
            // Taken into the pipe's buffer at once: no packet comes, and no thread wakes for it.
            DWORD taken_now = 0;
            ::GetOverlappedResult(pipe, &write_io, &taken_now, FALSE);
            if (taken_now == 0) {
                close_unsafe("write failed (nothing taken)", record);
                return false;
            }
            wrote_unsafe(taken_now);
            return true;
        }
        writing = true;
        write_began = ::GetTickCount64();
        ++outstanding;
        return false;
    }
    // With lock held: all a draining peer was owed has been written (a hang-up
    // would throw away what it has not read yet).
    bool drained_unsafe() const noexcept
    {
        return draining && !writing && queue.empty() && sent_count.load() == 0 && in_flight.load() == 0 &&
               handling.load() == 0;
    }
    // Queues bytes for the peer; never waits for it. answers: the bytes answer
    // a request, whose place is given back before they are written.
    void send(std::string bytes, bool answers = false) noexcept
    {
        if (answers) in_flight.fetch_sub(1);
        if (closed.load()) return;
        const size_t size = bytes.size();
        if (owed.fetch_add(size) + size > most_queued_bytes) {
            owed.fetch_sub(size);
            close("does not read: its queue is full, " + std::to_string(owed.load()) + " bytes wait for it (" +
                  std::to_string(taken.load()) + " taken in all)");
            return;
        }
        try {
            const std::lock_guard sent_guard(sent_lock);
            sent.push_back(std::move(bytes));
            sent_count = sent.size();
        } catch (const std::bad_alloc&) {
            owed.fetch_sub(size);
            close("out of memory");
            return;
        }
        // Written by this thread unless another holds the lock; that one writes it then.
        if (lock.try_lock()) unlock_taking_sent();
    }
    // Queues the bytes that make gives; a frame that cannot be made ends the peer.
    template <class Make>
    void send_made(Make&& make, bool answers = false) noexcept
    {
        try {
            send(make(), answers);
        } catch (...) {
            if (answers) in_flight.fetch_sub(1);
            close("a frame for it could not be made");
        }
    }
    // A frame of no keys.
    void send(wire::frame_kind kind, uint64_t id, std::string_view channel, bool answers = false) noexcept
    {
        send_made([&] { return wire::encode(kind, id, channel, {}); }, answers);
    }
};

namespace {

// A peer's request while it is answered: the slot its deliveries settle and
// where the answer goes, made as one. The slot handed around shares its life.
struct pending_answer {
    pending_answer(const std::shared_ptr<pipe_server::peer>& from, uint64_t request, std::string on) noexcept
        : back(from), id(request), channel(std::move(on))
    {
        // Runs inside a call on the slot, whose caller holds it (and so this) alive.
        slot.on_settled([this](message_ptr reply) { settled(std::move(reply)); });
    }

    // Answers go back to the peer from whichever thread settles the request;
    // they only queue, so that thread never waits for the peer. Its place is
    // free before the answer goes out: a peer that reads it may send again at once.
    void settled(message_ptr reply) noexcept
    {
        const std::shared_ptr<pipe_server::peer> to = back.lock();
        if (!to) return;
        if (!reply) {
            to->send(wire::frame_kind::unanswered, id, channel, true);
            return;
        }
        to->send_made(
            [&] {
                return reply->with_data(
                    [&](const message_data& data) { return wire::encode(wire::frame_kind::reply, id, channel, data); });
            },
            true);
    }

    const std::weak_ptr<pipe_server::peer> back;
    const uint64_t id;
    const std::string channel;
    reply_slot slot;
};

testbed::slim_lock servers_lock;
std::set<const pipe_server*> servers_running;

}  // namespace

pipe_server::pipe_server(std::string endpoint)
    : endpoint_(std::move(endpoint)), pipe_name_(pipe_path(endpoint_)),
      most_peers_(setting(L"QZ_QUORIL_MOST_PEERS", default_most_peers, 1, 4096)),
      write_patience_ms_(setting(L"QZ_QUORIL_PATIENCE_MS", default_write_patience_ms, 100, 600000)),
      pool_(instance_pool::for_size(most_peers_))
{
}

pipe_server::~pipe_server() { stop(); }

void pipe_server::serve(channel* served)
{
    const std::lock_guard guard(lock_);
    channels_.emplace(served->name(), served);
}

channel* pipe_server::find(const std::string& name) noexcept
{
    const std::lock_guard guard(lock_);
    const auto found = channels_.find(name);
    return found == channels_.end() ? nullptr : found->second;
}

int64_t pipe_server::listening_in_process(int64_t& instances) noexcept
{
    const std::lock_guard guard(servers_lock);
    int64_t listening = 0;
    instances = 0;
    for (const pipe_server* s : servers_running) {
        listening += s->listening_now_.load();
        instances += s->most_peers_;
    }
    return listening;
}

unique_handle pipe_server::create_instance(bool first, bool& skips) noexcept
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), security_.get(), FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    // The instance limit is the pool: while it stands, nobody else can add one.
    unique_handle pipe(::CreateNamedPipeW(pipe_name_.c_str(), open_mode, pipe_mode, most_peers_, pipe_buffer_bytes,
                                          pipe_buffer_bytes, 0, &attributes));
    if (pipe && !::CreateIoCompletionPort(pipe.get(), port_.get(), 0, 0)) pipe.reset();
    // Most writes of a reply and many reads end at once: they are finished where
    // they were issued, with no packet and no thread woken.
    skips = pipe && ::SetFileCompletionNotificationModes(pipe.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                                         FILE_SKIP_SET_EVENT_ON_HANDLE);
    return pipe;
}

uint32_t pipe_server::start() noexcept
{
    if (port_) return 0;
    try {
        const std::wstring sid = current_user_sid();
        if (sid.empty()) return ERROR_NO_TOKEN;
        // Protected: nothing inherited; the user and SYSTEM only.
        const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
        if (!security_ && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                                  security_.put(), nullptr))
            return ::GetLastError();
        // The first-instance flag is the guard; an older Wine ignores it, so a pipe
        // that somebody already listens on is refused here as well.
        if (::WaitNamedPipeW(pipe_name_.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            log_call("serve refused", endpoint_ + " " + std::to_string(ERROR_PIPE_BUSY));
            return ERROR_PIPE_BUSY;
        }
        // As many threads may run as serve the port: one held in a system call holds nobody else up.
        const uint32_t threads = setting(L"QZ_QUORIL_PORT_THREADS", default_port_threads, 1, 64);
        port_ = unique_handle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threads));
        if (!port_) return ::GetLastError();
        stopping_ = false;
        pool_ = instance_pool(instance_pool::for_size(most_peers_));
        for (uint32_t i = 0; i < most_peers_; ++i) {
            auto made = std::make_unique<instance>(i);
            made->pipe = create_instance(i == 0, made->skips);
            if (!made->pipe) {
                const DWORD error = ::GetLastError();
                log_call("serve refused", endpoint_ + " " + std::to_string(error));
                stop();
                return error ? error : ERROR_PIPE_BUSY;
            }
            instances_.push_back(std::move(made));
        }
        for (uint32_t i = 0; i < threads; ++i) {
            unique_handle worker = testbed::start_library_thread(&pipe_server::worker_main, this);
            if (!worker) {
                const DWORD error = ::GetLastError();
                stop();
                return error ? error : ERROR_NOT_ENOUGH_MEMORY;
            }
            workers_.push_back(std::move(worker));
        }
        const std::lock_guard guard(servers_lock);
        servers_running.insert(this);
    } catch (const std::bad_alloc&) {
        stop();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (size_t i = 0; i < instances_.size(); ++i) listen(i);
    {
        std::string listening;
        {
            const std::lock_guard guard(lock_);
            started_ = true;
            note_listening_unsafe(listening);
        }
        if (!listening.empty()) log_call("listening", listening);
    }
    const instance_pool::limits& l = pool_.bounds();
    log_call("serve", endpoint_ + " (" + std::to_string(l.instances) + " instances, " + std::to_string(l.reserve) +
                          " kept listening, " + std::to_string(l.per_process) + " for one process when short)");
    return 0;
}

void pipe_server::stop() noexcept
{
    if (!port_) return;
    {
        const std::lock_guard guard(servers_lock);
        servers_running.erase(this);
    }
    stopping_ = true;
    {
        const std::lock_guard guard(lock_);
        started_ = false;
    }
    std::vector<std::shared_ptr<peer>> peers;
    {
        const std::lock_guard guard(lock_);
        for (const auto& in : instances_)
            if (in->pipe) ::CancelIoEx(in->pipe.get(), &in->io);
        try {
            for (const auto& [number, who] : peers_) peers.push_back(who);
        } catch (const std::bad_alloc&) {
        }
    }
    for (const auto& who : peers) who->close("stopped");
    peers.clear();
    // The I/O cancelled above comes back through the port; its buffers go only then.
    bool drained = false;
    {
        std::unique_lock guard(lock_);
        drained = drained_.wait_for(guard, std::chrono::milliseconds(workers_.empty() ? 0 : drain_patience_ms),
                                    [this] { return peers_.empty() && connects_ == 0; });
    }
    for (size_t i = 0; i < workers_.size(); ++i) ::PostQueuedCompletionStatus(port_.get(), 0, 1, nullptr);
    for (const auto& worker : workers_) ::WaitForSingleObject(worker.get(), INFINITE);
    workers_.clear();
    if (drained) {
        instances_.clear();
        const std::lock_guard guard(lock_);
        peers_.clear();
    } else {
        // I/O that did not come back may still write into these: they are kept.
        log_call("serve failed", endpoint_ + ": I/O did not end when cancelled");
        for (auto& in : instances_) in.release();
        const std::lock_guard guard(lock_);
        for (auto& [number, who] : peers_) static_cast<void>(new (std::nothrow) std::shared_ptr<peer>(who));
        peers_.clear();
    }
    instances_.clear();
    listening_now_ = 0;
    port_.reset();
    log_call("serve ended", endpoint_);
}

DWORD WINAPI pipe_server::worker_main(void* server) noexcept
{
    static_cast<pipe_server*>(server)->work_loop();
    testbed::leave_library_thread();
}

void pipe_server::work_loop() noexcept
{
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &done, sweep_every_ms);
        const DWORD error = ok ? 0 : ::GetLastError();
        if (done) {
            completed(*static_cast<io_op*>(done), error, bytes);
        } else if (key == 1) {
            return;  // stop() has ended every peer's I/O
        }
        // One thread at a time looks for overdue peers, busy or not.
        const uint64_t now = ::GetTickCount64();
        uint64_t last = last_sweep_.load();
        if (elapsed(now, last) >= sweep_every_ms && last_sweep_.compare_exchange_strong(last, now)) sweep();
    }
}

void pipe_server::completed(io_op& op, DWORD error, DWORD bytes) noexcept
{
    if (op.what == io_op::kind::connect) {
        connected(static_cast<instance*>(op.owner)->number, error);
        return;
    }
    std::shared_ptr<peer> who;
    {
        const std::lock_guard guard(lock_);
        const auto found = peers_.find(static_cast<peer*>(op.owner)->number);
        if (found == peers_.end()) return;  // cannot be: a peer with I/O in flight is kept
        who = found->second;
    }
    if (op.what == io_op::kind::read) read_done(who, error, bytes);
    else write_done(who, error, bytes);
}

bool pipe_server::replace_unsafe(size_t i, std::string& record) noexcept
{
    instance& in = *instances_[i];
    const DWORD old_error = ::GetLastError();
    in.pipe.reset();  // its place under the instance limit is the new one's
    in.pipe = create_instance(false, in.skips);
    const DWORD error = ::GetLastError();
    pool_.replaced(i, static_cast<bool>(in.pipe));
    try {
        record = endpoint_ + ": instance " + std::to_string(i) + " could not listen (" + error_text(old_error) +
                 (in.pipe ? "), replaced" : "), and none could be made in its place (" + error_text(error) + ")");
    } catch (...) {
    }
    return static_cast<bool>(in.pipe);
}

void pipe_server::note_listening_unsafe(std::string& record) noexcept
{
    if (!started_) return;  // instances are still being listened on one by one
    const size_t listening = pool_.listening();
    const int64_t before = listening_now_.exchange(static_cast<int64_t>(listening));
    const bool short_now = listening < pool_.bounds().reserve;
    // Once when it falls under the reserve, and every time an instance is lost.
    const bool lost = pool_.count(instance_pool::state::lost) > 0 && static_cast<int64_t>(listening) < before;
    if ((short_now && !short_noted_) || lost) {
        try {
            record = endpoint_ + ": " + std::to_string(listening) + " of " + std::to_string(most_peers_) +
                     " instances listen (" + std::to_string(pool_.count(instance_pool::state::lost)) + " lost)";
        } catch (...) {
        }
    }
    short_noted_ = short_now;
}

void pipe_server::listen(size_t i) noexcept
{
    std::string replaced, listening;
    // A few turns at most: a client that came and left, a failure, a replacement.
    for (int turn = 0; turn < 4; ++turn) {
        const std::lock_guard guard(lock_);
        // Under the lock, so that stop() cancels every connect it does not prevent.
        if (stopping_) return;
        instance& in = *instances_[i];
        if (!in.pipe && !replace_unsafe(i, replaced)) break;
        in.io.reset();
        // Connected at once posts no packet when the instance skips them.
        DWORD error = ::ConnectNamedPipe(in.pipe.get(), &in.io) ? (in.skips ? ERROR_PIPE_CONNECTED : ERROR_IO_PENDING)
                                                                : ::GetLastError();
        // A client came between the listen and now: no packet comes for it.
        if (error == ERROR_PIPE_CONNECTED && ::PostQueuedCompletionStatus(port_.get(), 0, 0, &in.io))
            error = ERROR_IO_PENDING;
        const instance_pool::listen_outcome outcome = error == ERROR_IO_PENDING ? instance_pool::listen_outcome::pending
                                                      : error == ERROR_NO_DATA
                                                          ? instance_pool::listen_outcome::client_gone
                                                          : instance_pool::listen_outcome::failed;
        const instance_pool::next n = pool_.listened(i, outcome);
        if (n == instance_pool::next::wait) {
            ++connects_;
            note_listening_unsafe(listening);
            break;
        }
        ::DisconnectNamedPipe(in.pipe.get());
        if (n == instance_pool::next::replace) {
            ::SetLastError(error);
            if (!replace_unsafe(i, replaced)) break;
        }
    }
    {
        const std::lock_guard guard(lock_);
        if (!stopping_ && pool_.at(i) != instance_pool::state::listening) note_listening_unsafe(listening);
    }
    if (!replaced.empty()) log_call("listening", replaced);
    if (!listening.empty()) log_call("listening", listening);
}

void pipe_server::connected(size_t i, DWORD error) noexcept
{
    {
        const std::lock_guard guard(lock_);
        --connects_;
    }
    drained_.notify_all();
    if (stopping_) return;
    if (error != 0) {
        // A client that left before it was taken: the instance listens again.
        {
            const std::lock_guard guard(lock_);
            pool_.listened(i, instance_pool::listen_outcome::client_gone);
            ::DisconnectNamedPipe(instances_[i]->pipe.get());
        }
        listen(i);
        return;
    }
    std::shared_ptr<peer> who, evicted;
    std::string listening, served;
    try {
        const std::lock_guard guard(lock_);
        // stop() may have taken its list of peers since the check above.
        if (stopping_) return;
        const HANDLE pipe = instances_[i]->pipe.get();
        ULONG process = 0;
        if (!::GetNamedPipeClientProcessId(pipe, &process)) process = 0;
        pool_.listened(i, instance_pool::listen_outcome::connected);
        const auto idle_since = [this](size_t j) -> uint64_t {
            for (const auto& [number, p] : peers_)
                if (p->slot == j && !p->refusing) return p->idle_since();
            return 0;
        };
        const instance_pool::admission decided = pool_.admit(i, process, idle_since, ::GetTickCount64());
        if (decided.evict != instance_pool::npos)
            for (const auto& [number, p] : peers_)
                if (p->slot == decided.evict) evicted = p;
        who = std::make_shared<peer>(pipe, instances_[i]->skips, i, next_peer_++, !decided.accepted);
        who->name =
            "peer " + std::to_string(who->number) + " (process " + std::to_string(process) + ") of " + endpoint_;
        peers_.emplace(who->number, who);
        if (who->refusing && !channels_.empty()) served = channels_.begin()->first;
        note_listening_unsafe(listening);
    } catch (const std::bad_alloc&) {
        // No peer could be made: the instance listens again.
        {
            const std::lock_guard guard(lock_);
            pool_.ended(i);
            ::DisconnectNamedPipe(instances_[i]->pipe.get());
        }
        log_call("refused", "peer of " + endpoint_ + ": out of memory");
        listen(i);
        return;
    }
    if (!listening.empty()) log_call("listening", listening);
    if (evicted)
        evicted->give_way("idle for " + std::to_string(::GetTickCount64() - evicted->last_activity.load()) +
                          " ms, closed to keep " + std::to_string(pool_.bounds().reserve) + " instances listening");
    if (who->refusing) {
        log_call("refused", who->name + ": its process holds " + std::to_string(pool_.bounds().per_process) +
                                " instances and no more are free");
        // Told in a frame it can read; the instance is let go when it hangs up, or at the deadline.
        who->send(wire::frame_kind::refused, 0, served);
    } else {
        log_call("connect", who->name);
    }
    {
        const peer::guard held(*who);
        ++who->outstanding;  // the first read, issued as if one had just ended
    }
    read_done(who, 0, 0);
}

void pipe_server::read_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept
{
    // The frames read are handed on before the next read is issued: handing
    // on only queues them, while a read's issue is a round trip to the system,
    // which would otherwise come first on every request's way.
    // Only one read of a peer is in flight, so only one thread handles its frames.
    std::vector<wire::frame>& frames = who->frames;
    bool say_closing = false;
    for (int turn = 1;; ++turn) {
        // Until its frames are handed on, which counts them in flight.
        who->handling.fetch_add(1);
        std::string why;
        bool broken = error != 0;
        if (error == ERROR_OPERATION_ABORTED) {
            const peer::guard held(*who);
            broken = !who->closing || who->closed;  // a read ended to give way
        }
        if (broken) {
            why = "pipe ended (" + error_text(error) + ")";
        } else if (bytes > 0 && (who->refusing || who->draining)) {
            // What a refused or draining peer sends is not read.
        } else if (bytes > 0) {
            who->last_activity = ::GetTickCount64();
            // Frames whole before a bad one are served; then the peer goes.
            if (!who->reader.feed(who->chunk, bytes, why)) {
                why = "malformed frame: " + why;
                broken = true;
            }
            if (!take_frames(*who, frames, why)) broken = true;
            uint64_t expected = 0;
            if (!who->reader.mid_frame()) who->frame_began = 0;
            else who->frame_began.compare_exchange_strong(expected, ::GetTickCount64());
        }
        std::string record;
        if (broken) {
            const peer::guard held(*who);
            if (error == 0 && !who->closed &&
                (who->in_flight.load() != 0 || who->owed.load() != 0 || !frames.empty())) {
                // Answers still owed for the frames before the bad one go out first.
                who->draining = true;
                who->drain_why = std::move(why);
            } else {
                who->close_unsafe(why, record);
            }
        }
        if (!record.empty()) log_call("disconnect", record);
        record.clear();
        for (wire::frame& f : frames)
            if (!who->closed.load()) handle(who, f);  // dropped meanwhile: its answers would go nowhere
        frames.clear();
        who->handling.fetch_sub(1);
        bool again = false;
        {
            const peer::guard held(*who);
            if (!broken && who->closing && !who->draining && !who->closed) {
                // Asked to give way (this read ended for it, or none was in flight
                // to end): the frames read are served, and nothing after them;
                // the peer sends that again elsewhere.
                who->draining = true;
                say_closing = true;
            }
            --who->outstanding;
            if (!who->closed) {
                who->read_io.reset();
                const BOOL done_now = ::ReadFile(who->pipe, who->chunk, sizeof(who->chunk), nullptr, &who->read_io);
                if (done_now || ::GetLastError() == ERROR_IO_PENDING) ++who->outstanding;
                else who->close_unsafe("pipe ended (" + error_text(::GetLastError()) + ")", record);
                if (done_now && who->skips) {
                    // Ended at once, with no packet: read here, or given to the port after a few in a row.
                    DWORD read_now = 0;
                    ::GetOverlappedResult(who->pipe, &who->read_io, &read_now, FALSE);
                    if (turn < most_reads_in_a_row) {
                        again = true;
                        error = 0;
                        bytes = read_now;
                    } else if (!::PostQueuedCompletionStatus(port_.get(), read_now, 0, &who->read_io)) {
                        --who->outstanding;
                        who->close_unsafe("pipe ended (" + error_text(::GetLastError()) + ")", record);
                    }
                }
            }
        }
        if (!record.empty()) log_call("disconnect", record);
        if (!again) break;
    }
    handled(who, say_closing);
}

bool pipe_server::take_frames(peer& who, std::vector<wire::frame>& frames, std::string& why) noexcept
{
    auto& ready = who.reader.ready();
    bool good = true;
    while (!ready.empty()) {
        wire::frame f = std::move(ready.front());
        ready.pop_front();
        if (!good) continue;
        if (f.kind == wire::frame_kind::reply || f.kind == wire::frame_kind::unanswered ||
            f.kind == wire::frame_kind::refused || f.kind == wire::frame_kind::closing) {
            why = "malformed frame: a peer does not answer";
            good = false;
        } else if (!find(f.channel)) {
            why = "malformed frame: channel " + f.channel + " is not served here";
            good = false;
        } else {
            if (f.id != 0) who.last_read_id = f.id;
            try {
                frames.push_back(std::move(f));
            } catch (const std::bad_alloc&) {
                why = "out of memory";
                good = false;
            }
        }
    }
    return good;
}

void pipe_server::handled(const std::shared_ptr<peer>& who, bool say_closing) noexcept
{
    if (say_closing) {
        // Named after a channel served here, as every frame is.
        std::string served;
        try {
            const std::lock_guard guard(lock_);
            if (!channels_.empty()) served = channels_.begin()->first;
        } catch (const std::bad_alloc&) {
        }
        who->send(wire::frame_kind::closing, who->last_read_id, served);
    }
    release_if_done(who);
}

void pipe_server::write_done(const std::shared_ptr<peer>& who, DWORD error, DWORD bytes) noexcept
{
    std::string record;
    {
        const peer::guard held(*who);
        --who->outstanding;
        who->writing = false;
        if (error != 0) {
            who->close_unsafe("write failed (" + error_text(error) + ")", record);
        } else if (!who->closed && !who->queue.empty()) {
            who->wrote_unsafe(bytes);
            who->write_next_unsafe(record);
        }
    }
    if (!record.empty()) log_call("disconnect", record);
    release_if_done(who);
}

void pipe_server::release_if_done(const std::shared_ptr<peer>& who) noexcept
{
    {
        const peer::guard held(*who);
        if (!who->closed || who->outstanding > 0) return;
    }
    {
        const std::lock_guard guard(lock_);
        // Its last read and last write may end together, each seeing the other
        // done: only the first lets the instance go. A second listen would stack
        // on the first and give the next client two peers.
        if (peers_.erase(who->number) == 0) return;
        // None of its I/O is left on the instance: it may listen again.
        if (!stopping_) pool_.ended(who->slot);
    }
    drained_.notify_all();
    listen(who->slot);
}

void pipe_server::sweep() noexcept
{
    std::vector<std::shared_ptr<peer>> peers;
    std::vector<size_t> lost;
    try {
        const std::lock_guard guard(lock_);
        for (const auto& [number, who] : peers_) peers.push_back(who);
        for (size_t i = 0; i < instances_.size(); ++i)
            if (pool_.at(i) == instance_pool::state::lost) lost.push_back(i);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (const size_t i : lost) listen(i);
    const uint64_t now = ::GetTickCount64();
    for (const auto& who : peers) {
        if (who->refusing) {
            if (elapsed(now, who->began) > refusal_patience_ms) who->close("refused, and did not hang up");
            continue;
        }
        if (who->draining) {
            std::string why;
            {
                const peer::guard held(*who);
                if (!who->drained_unsafe()) who->drained_at = 0;
                else if (who->drained_at == 0) who->drained_at = now;
                else if (elapsed(now, who->drained_at) > refusal_patience_ms) why = who->drain_why;
            }
            if (!why.empty()) {
                who->close(why);
                continue;
            }
        }
        const uint64_t began = who->frame_began.load();
        if (began != 0 && elapsed(now, began) > frame_deadline_ms) {
            who->close("malformed frame: not whole within " + std::to_string(frame_deadline_ms) +
                       " ms of its first byte");
            continue;
        }
        std::string overdue;
        {
            const peer::guard held(*who);
            if (!who->closed && who->writing && elapsed(now, who->write_began) > write_patience_ms_)
                overdue = "does not read: took no byte within " + std::to_string(write_patience_ms_) + " ms (" +
                          std::to_string(who->taken.load()) + " bytes taken in all, " +
                          std::to_string(who->owed.load()) + " wait)";
        }
        if (!overdue.empty()) who->close(overdue);
    }
}

void pipe_server::handle(const std::shared_ptr<peer>& who, wire::frame& f) noexcept
{
    channel* const target = find(f.channel);
    if (!target) return;  // take_frames saw it served
    switch (f.kind) {
    case wire::frame_kind::subscribe: {
        try {
            const std::lock_guard guard(lock_);
            who->watched.insert(f.channel);
        } catch (const std::bad_alloc&) {
        }
        who->send(wire::frame_kind::reply, f.id, f.channel);
        return;
    }
    case wire::frame_kind::post: {
        // To the owner only: what watchers see, the owner posts.
        message_ptr m(new (std::nothrow) message(std::move(f.data)));
        if (m) target->deliver_peer_post(m.get(), who->name);
        return;
    }
    default: answer(who, f); return;
    }
}

void pipe_server::answer(const std::shared_ptr<peer>& who, wire::frame& f) noexcept
{
    const uint64_t id = f.id;
    if (who->in_flight.fetch_add(1) >= most_in_flight) {
        who->in_flight.fetch_sub(1);
        who->send(wire::frame_kind::unanswered, id, f.channel);
        return;
    }
    channel* const target = find(f.channel);
    message_ptr m(new (std::nothrow) message(std::move(f.data)));
    std::shared_ptr<pending_answer> pending;
    try {
        pending = std::make_shared<pending_answer>(who, id, std::move(f.channel));
    } catch (const std::bad_alloc&) {
    }
    const std::string& channel_name = pending ? pending->channel : f.channel;
    if (!m || !pending || !target) {
        who->in_flight.fetch_sub(1);
        who->send(wire::frame_kind::unanswered, id, channel_name);
        return;
    }
    const std::shared_ptr<reply_slot> slot(pending, &pending->slot);
    m->commit();
    if (calls_wanted()) log_call("request", channel_name + " from " + who->name);
    m->attach_reply_slot(slot);
    const int32_t deliveries = target->deliver_local(m.get(), slot);
    m.reset();  // the deliveries hold it now
    slot->expect(deliveries);
}

void pipe_server::broadcast(const wire::frame& f) noexcept
{
    std::vector<std::shared_ptr<peer>> targets;
    try {
        const std::lock_guard guard(lock_);
        for (const auto& [number, p] : peers_)
            if (p->watched.count(f.channel)) targets.push_back(p);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (targets.empty()) return;
    std::string bytes;
    try {
        bytes = wire::encode(f);
        for (const auto& p : targets) p->send(bytes);
    } catch (...) {
    }
}

int32_t pipe_server::forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept
{
    // Requests are answered in the owner's process; posts also reach the peers.
    if (slot || !m) return 0;
    try {
        broadcast(wire::frame{wire::frame_kind::post, 0, from.name(), m->snapshot()});
    } catch (...) {
    }
    return 0;
}

}  // namespace quoril_testbed
