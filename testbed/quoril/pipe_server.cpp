#include "pipe_server.h"

#include <algorithm>
#include <new>

#include "channel.h"
#include "reply_slot.h"
#include "testbed_log.h"

namespace quoril_testbed {

namespace {

constexpr DWORD pipe_buffer_bytes = 64 * 1024;
// Requests of one peer in progress at once; more are answered as unanswered.
constexpr int32_t most_in_flight = 64;

}  // namespace

pipe_server::pipe_server(std::string endpoint) : endpoint_(std::move(endpoint)), pipe_name_(pipe_path(endpoint_)) {}

pipe_server::~pipe_server()
{
    stop();
    if (security_) ::LocalFree(security_);
}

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

unique_handle pipe_server::create_instance(bool first) noexcept
{
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), security_, FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return unique_handle(::CreateNamedPipeW(pipe_name_.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                            pipe_buffer_bytes, pipe_buffer_bytes, 0, &attributes));
}

uint32_t pipe_server::start() noexcept
{
    if (listener_) return 0;
    try {
        const std::wstring sid = current_user_sid();
        if (sid.empty()) return ERROR_NO_TOKEN;
        // Protected: nothing inherited; the user and SYSTEM only.
        const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
        if (!security_ && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                                  &security_, nullptr))
            return ::GetLastError();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        stop_ = std::make_shared<unique_handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!*stop_) return ::GetLastError();
    // The first-instance flag is the guard; an older Wine ignores it, so a pipe
    // that somebody already listens on is refused here as well.
    if (::WaitNamedPipeW(pipe_name_.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        log_call("serve refused", endpoint_ + " " + std::to_string(ERROR_PIPE_BUSY));
        return ERROR_PIPE_BUSY;
    }
    pending_ = create_instance(true);
    if (!pending_) {
        const DWORD error = ::GetLastError();
        log_call("serve refused", endpoint_ + " " + std::to_string(error));
        return error;
    }
    listener_ = start_library_thread(&pipe_server::listen_main, this);
    if (!listener_) {
        const DWORD error = ::GetLastError();
        pending_.reset();
        return error ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    log_call("serve", endpoint_);
    return 0;
}

void pipe_server::stop() noexcept
{
    if (!listener_) return;
    ::SetEvent(stop_->get());
    ::WaitForSingleObject(listener_.get(), INFINITE);
    listener_.reset();
    std::vector<std::shared_ptr<peer>> peers;
    {
        const std::lock_guard guard(lock_);
        peers.swap(peers_);
    }
    for (const auto& who : peers) {
        who->link.cancel();
        if (who->thread) ::WaitForSingleObject(who->thread.get(), INFINITE);
    }
    log_call("serve ended", endpoint_);
}

DWORD WINAPI pipe_server::listen_main(void* server) noexcept
{
    static_cast<pipe_server*>(server)->listen_loop();
    leave_library_thread();
}

void pipe_server::listen_loop() noexcept
{
    const unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (event && pending_) {
        OVERLAPPED io{};
        io.hEvent = event.get();
        bool connected = ::ConnectNamedPipe(pending_.get(), &io) != FALSE;
        const DWORD error = connected ? 0 : ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (error == ERROR_IO_PENDING) {
            const HANDLE events[] = {event.get(), stop_->get()};
            const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0) ::CancelIoEx(pending_.get(), &io);
            DWORD ignored = 0;
            connected = ::GetOverlappedResult(pending_.get(), &io, &ignored, TRUE) && woken == WAIT_OBJECT_0;
        }
        if (::WaitForSingleObject(stop_->get(), 0) == WAIT_OBJECT_0) break;
        if (!connected) {
            // A client that left before it was taken: the instance listens again.
            ::DisconnectNamedPipe(pending_.get());
            continue;
        }
        try {
            std::shared_ptr<peer> who;
            {
                const std::lock_guard guard(lock_);
                // Peers that ended are let go here.
                peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                            [](const auto& p) {
                                                return p->done.load() &&
                                                       ::WaitForSingleObject(p->thread.get(), 0) == WAIT_OBJECT_0;
                                            }),
                             peers_.end());
                who = std::make_shared<peer>(std::move(pending_), stop_, next_peer_++);
                peers_.push_back(who);
            }
            auto* const start = new peer_start{this, who};
            who->thread = start_library_thread(&pipe_server::peer_main, start);
            if (!who->thread) {
                delete start;
                who->done = true;
            }
        } catch (const std::bad_alloc&) {
            pending_.reset();
        }
        pending_ = create_instance(false);
        if (!pending_) log_call("serve failed", endpoint_ + " " + std::to_string(::GetLastError()));
    }
    pending_.reset();
}

DWORD WINAPI pipe_server::peer_main(void* start) noexcept
{
    {
        const std::unique_ptr<peer_start> given(static_cast<peer_start*>(start));
        given->server->peer_loop(given->who);
    }
    leave_library_thread();
}

void pipe_server::peer_loop(const std::shared_ptr<peer>& who) noexcept
{
    const std::string name = "peer " + std::to_string(who->number) + " of " + endpoint_;
    log_call("connect", name);
    std::string why;
    wire::frame f;
    while (who->link.read(f, why) && handle(who, f, why)) {
    }
    // The pipe is closed at once, so the peer learns that it was dropped.
    ::DisconnectNamedPipe(who->link.handle());
    log_call("disconnect", name + ": " + why);
    who->done = true;
}

bool pipe_server::handle(const std::shared_ptr<peer>& who, wire::frame& f, std::string& why) noexcept
{
    if (f.kind == wire::frame_kind::reply || f.kind == wire::frame_kind::unanswered) {
        why = "malformed frame: a peer does not answer";
        return false;
    }
    channel* const target = find(f.channel);
    if (!target) {
        why = "malformed frame: channel " + f.channel + " is not served here";
        return false;
    }
    switch (f.kind) {
    case wire::frame_kind::subscribe: {
        try {
            const std::lock_guard guard(lock_);
            who->watched.insert(f.channel);
        } catch (const std::bad_alloc&) {
        }
        wire::frame ack{wire::frame_kind::reply, f.id, f.channel, {}};
        who->link.write(ack);
        return true;
    }
    case wire::frame_kind::post: {
        message_ptr m(new (std::nothrow) message(std::move(f.data)));
        if (!m) return true;
        log_call("post", f.channel + " from peer " + std::to_string(who->number));
        target->deliver_local(m.get(), nullptr);
        f.data = m->snapshot();
        broadcast(f, who.get());
        return true;
    }
    default:
        answer(who, f);
        return true;
    }
}

void pipe_server::answer(const std::shared_ptr<peer>& who, wire::frame& f) noexcept
{
    const uint64_t id = f.id;
    const std::string channel_name = f.channel;
    wire::frame refused{wire::frame_kind::unanswered, id, channel_name, {}};
    if (who->in_flight.fetch_add(1) >= most_in_flight) {
        who->in_flight.fetch_sub(1);
        who->link.write(refused);
        return;
    }
    channel* const target = find(channel_name);
    message_ptr m(new (std::nothrow) message(std::move(f.data)));
    std::shared_ptr<reply_slot> slot;
    try {
        slot = std::make_shared<reply_slot>();
        // Answers go back to the peer from whichever thread settles the request.
        slot->on_settled([weak = std::weak_ptr<peer>(who), id, channel_name](message_ptr reply) {
            const std::shared_ptr<peer> back = weak.lock();
            if (!back) return;
            try {
                wire::frame f{reply ? wire::frame_kind::reply : wire::frame_kind::unanswered, id, channel_name,
                              reply ? reply->snapshot() : message_data()};
                back->link.write(f);
            } catch (...) {
                back->link.write(wire::frame{wire::frame_kind::unanswered, id, channel_name, {}});
            }
            back->in_flight.fetch_sub(1);
        });
    } catch (const std::bad_alloc&) {
        slot.reset();
    }
    if (!m || !slot || !target) {
        who->in_flight.fetch_sub(1);
        who->link.write(refused);
        return;
    }
    m->commit();
    log_call("request", channel_name + " from peer " + std::to_string(who->number));
    m->attach_reply_slot(slot);
    const int32_t deliveries = target->deliver_local(m.get(), slot);
    m.reset();  // the deliveries hold it now
    slot->expect(deliveries);
}

void pipe_server::broadcast(const wire::frame& f, const peer* except) noexcept
{
    std::vector<std::shared_ptr<peer>> targets;
    try {
        const std::lock_guard guard(lock_);
        for (const auto& p : peers_)
            if (p.get() != except && !p->done.load() && p->watched.count(f.channel)) targets.push_back(p);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (targets.empty()) return;
    std::string bytes;
    try {
        bytes = wire::encode(f);
    } catch (...) {
        return;
    }
    for (const auto& p : targets) p->link.write(bytes);
}

int32_t pipe_server::forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept
{
    // Requests are answered in the owner's process; posts also reach the peers.
    if (slot || !m) return 0;
    try {
        broadcast(wire::frame{wire::frame_kind::post, 0, from.name(), m->snapshot()}, nullptr);
    } catch (...) {
    }
    return 0;
}

}  // namespace quoril_testbed
