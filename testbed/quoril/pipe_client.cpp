#include "pipe_client.h"

#include <algorithm>
#include <new>
#include <vector>

#include "channel.h"
#include "platform_text.h"
#include "reply_slot.h"
#include "server_identity.h"
#include "testbed_log.h"

namespace quoril_testbed {

namespace {

constexpr long long busy_wait_ms = 2000;
constexpr auto subscribe_patience = std::chrono::milliseconds(5000);
constexpr auto post_patience = std::chrono::milliseconds(5000);

testbed::slim_lock refusal_lock;
uint32_t last_refusal = 0;
std::string last_refusal_text;

// Kept for the program to tell its user why a request went nowhere.
void note_refusal(uint32_t code, const std::string& text) noexcept
{
    const std::lock_guard guard(refusal_lock);
    last_refusal = code;
    try {
        last_refusal_text = text;
    } catch (...) {
    }
}

// The images the pipe's server may have: qzagent.exe beside this library, and
// the one the setting names.
std::vector<std::wstring> agent_images()
{
    std::vector<std::wstring> images;
    HMODULE self = nullptr;
    wchar_t path[MAX_PATH * 2];
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&note_refusal), &self)) {
        const DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH * 2);
        std::wstring folder(path, length < MAX_PATH * 2 ? length : 0);
        const size_t slash = folder.find_last_of(L"\\/");
        if (slash != std::wstring::npos) images.push_back(folder.substr(0, slash + 1) + L"qzagent.exe");
    }
    const DWORD length = ::GetEnvironmentVariableW(L"QZ_QUORIL_AGENT_IMAGE", path, MAX_PATH * 2);
    if (length > 0 && length < MAX_PATH * 2) images.emplace_back(path, length);
    return images;
}

// The full path of the process's image; empty when it cannot be read.
std::wstring process_image(DWORD process_id)
{
    if (process_id == 0) return std::wstring();
    const unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    wchar_t path[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    if (!process || !::QueryFullProcessImageNameW(process.get(), 0, path, &length)) return std::wstring();
    return std::wstring(path, length);
}

}  // namespace

uint32_t last_transport_refusal(std::string& text) noexcept
{
    const std::lock_guard guard(refusal_lock);
    try {
        text = last_refusal_text;
    } catch (...) {
    }
    return last_refusal;
}

namespace {

// What is left of the time until deadline, as a write's patience.
DWORD patience_until(std::chrono::steady_clock::time_point deadline) noexcept
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 1, pipe_link::default_patience_ms));
}

}  // namespace

pipe_client::pipe_client(std::string endpoint) : endpoint_(std::move(endpoint)), pipe_name_(pipe_path(endpoint_)) {}

pipe_client::~pipe_client() { close(); }

void pipe_client::reach(channel* reached)
{
    const std::lock_guard guard(lock_);
    channels_.emplace(reached->name(), reached);
}

channel* pipe_client::find(const std::string& name) noexcept
{
    const std::lock_guard guard(lock_);
    const auto found = channels_.find(name);
    return found == channels_.end() ? nullptr : found->second;
}

uint32_t pipe_client::check_server(HANDLE pipe) noexcept
{
    try {
        ULONG server_process = 0;
        if (!::GetNamedPipeServerProcessId(pipe, &server_process)) server_process = 0;
        const std::wstring server_sid = process_user_sid(server_process);
        const std::wstring own_sid = current_user_sid();
        const std::wstring image = process_image(server_process);
        const uint32_t refused = server_refusal(server_sid, own_sid, image, agent_images());
        if (refused) {
            const std::string sid = testbed::utf8(server_sid);
            const std::string who = "its server (process " + std::to_string(server_process) + ", image " +
                                    (image.empty() ? std::string("unknown") : testbed::utf8(image)) + ", user " +
                                    (sid.empty() ? std::string("unknown") : sid) + ")";
            const std::string why =
                server_refusal(server_sid, own_sid) ? " is neither this user nor the system" : " is not the agent";
            log_call("connect refused", endpoint_ + ": " + who + why + " (" + std::to_string(refused) + ")");
            note_refusal(refused, "the pipe " + endpoint_ + " is served by process " + std::to_string(server_process) +
                                      " (" + (image.empty() ? std::string("image unknown") : testbed::utf8(image)) +
                                      "), which" + why + "; nothing was sent");
        }
        return refused;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::shared_ptr<pipe_client::connection> pipe_client::connected(std::chrono::steady_clock::time_point deadline,
                                                                uint32_t& refusal) noexcept
{
    refusal = 0;
    const std::lock_guard attempt(connect_lock_);
    {
        const std::lock_guard guard(lock_);
        if (closed_) return nullptr;
        if (current_) {
            const std::lock_guard state(current_->lock);
            if (!current_->dead) return current_;
        }
    }
    // Identification only: the server cannot act as this user.
    const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    unique_handle pipe;
    for (;;) {
        pipe = unique_handle(
            ::CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
        if (pipe || ::GetLastError() != ERROR_PIPE_BUSY) break;
        // Every instance is taken: wait for one, but not past the request's time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ::WaitNamedPipeW(pipe_name_.c_str(), static_cast<DWORD>(std::min<long long>(left.count(), busy_wait_ms)));
    }
    if (!pipe && ::GetLastError() == ERROR_PIPE_BUSY) {
        refusal = ERROR_PIPE_BUSY;
        note_refusal(refusal, "every instance of " + endpoint_ + " stayed busy for the request's time");
        return nullptr;
    }
    if (!pipe) {
        const DWORD error = ::GetLastError();
        log_call("connect failed", endpoint_ + " (" + std::to_string(error) + ")");
        return nullptr;
    }
    if ((refusal = check_server(pipe.get())) != 0) return nullptr;
    unique_handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return nullptr;
    std::shared_ptr<connection> made;
    std::vector<std::string> watched;
    try {
        made = std::make_shared<connection>(std::move(pipe), std::move(stop));
        const std::lock_guard guard(lock_);
        watched.assign(watched_.begin(), watched_.end());
        live_.insert(made.get());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* const start = new (std::nothrow) reader_start{this, made};
    if (start) made->thread = testbed::start_library_thread(&pipe_client::reader_main, start);
    if (!made->thread) {
        delete start;
        const std::lock_guard guard(lock_);
        live_.erase(made.get());
        return nullptr;
    }
    log_call("connect", endpoint_);
    // After a broken connection the owner is asked again for what this process watches.
    for (const std::string& name : watched) made->link.write(wire::frame{wire::frame_kind::subscribe, 0, name, {}});
    const std::lock_guard guard(lock_);
    current_ = made;
    return made;
}

bool pipe_client::enqueue(connection& c, std::string& bytes, const std::shared_ptr<reply_slot>& slot, bool kept,
                          std::chrono::steady_clock::time_point deadline, int attempts_left) noexcept
{
    try {
        const std::lock_guard state(c.lock);
        if (c.dead || bytes.empty()) return false;
        // Numbered under the lock that orders the outbox: ids reach the owner in order.
        const uint64_t id = slot ? next_id_.fetch_add(1) : 0;
        wire::set_id(bytes, id);
        const bool keep = slot && kept;
        connection::outgoing out{id, keep ? std::string(bytes) : std::move(bytes), deadline, attempts_left};
        if (slot) {
            // Requests given up by their senders are swept now and then.
            if (c.pending.size() >= 256)
                for (auto it = c.pending.begin(); it != c.pending.end();)
                    it = it->second.slot.expired() ? c.pending.erase(it) : std::next(it);
            connection::waiting waits{slot, {}};
            if (keep) waits.bytes = std::move(bytes);
            c.pending.emplace(id, std::move(waits));
        }
        try {
            c.outbox.push_back(std::move(out));
        } catch (...) {
            if (slot) c.pending.erase(id);
            throw;
        }
        c.queued = c.outbox.size();
        return true;
    } catch (...) {
        return false;
    }
}

void pipe_client::write_queued(connection& c) noexcept
{
    // Whoever holds send_lock writes what is queued. Having let it go, it looks
    // again: a sender that found it held left its frame to this thread.
    while (c.queued.load() > 0 && c.send_lock.try_lock()) {
        std::vector<connection::outgoing> lost;
        for (;;) {
            connection::outgoing next;
            {
                const std::lock_guard state(c.lock);
                if (c.outbox.empty()) break;
                next = std::move(c.outbox.front());
                c.outbox.pop_front();
                c.queued = c.outbox.size();
            }
            if (c.link.write_bytes(next.bytes, patience_until(next.deadline))) continue;
            // Not sent, nor what waits behind it: the connection is dead, and
            // they go on a new one.
            const std::lock_guard state(c.lock);
            c.dead = true;
            try {
                lost.push_back(std::move(next));
                for (connection::outgoing& behind : c.outbox) lost.push_back(std::move(behind));
            } catch (const std::bad_alloc&) {
                // What is not tried again ends with the connection's reader.
            }
            c.outbox.clear();
            c.queued = 0;
            break;
        }
        c.send_lock.unlock();
        for (connection::outgoing& frame : lost) send_again(c, frame);
    }
}

void pipe_client::send_again(connection& c, connection::outgoing& lost) noexcept
{
    if (lost.id == 0) {
        if (lost.attempts_left > 0) send_frame(lost.bytes, nullptr, lost.deadline, lost.attempts_left);
        return;
    }
    // Unless the reader has ended the request already, it never went out.
    connection::waiting waits;
    if (!take_waiting(c, lost.id, waits)) return;
    const std::shared_ptr<reply_slot> slot = waits.slot.lock();
    if (!slot) return;
    if (waits.bytes.empty() || lost.attempts_left <= 0) {
        slot->delivery_done();
        return;
    }
    if (send_frame(waits.bytes, slot, lost.deadline, lost.attempts_left) == 0) slot->delivery_done();
}

bool pipe_client::take_waiting(connection& c, uint64_t id, connection::waiting& taken) noexcept
{
    const std::lock_guard state(c.lock);
    const auto found = c.pending.find(id);
    if (found == c.pending.end()) return false;
    taken = std::move(found->second);
    c.pending.erase(found);
    return true;
}

std::shared_ptr<reply_slot> pipe_client::take(connection& c, uint64_t id) noexcept
{
    connection::waiting taken;
    return take_waiting(c, id, taken) ? taken.slot.lock() : nullptr;
}

int32_t pipe_client::forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept
{
    if (!m) return 0;
    const auto deadline = slot ? slot->deadline() : std::chrono::steady_clock::now() + post_patience;
    std::string bytes;
    try {
        // Made from the message as it is now; kept to go again as it was sent.
        bytes = m->with_data([&](const message_data& data) {
            return wire::encode(slot ? wire::frame_kind::send : wire::frame_kind::post, 0, from.name(), data);
        });
    } catch (...) {
        bytes.clear();  // none: the owner is reached all the same, and the connection takes nothing
    }
    return send_frame(bytes, slot, deadline);
}

int32_t pipe_client::send_frame(std::string& bytes, const std::shared_ptr<reply_slot>& slot,
                                std::chrono::steady_clock::time_point deadline, int attempts) noexcept
{
    // A connection that died before the frame was queued takes nothing: it
    // goes on a new one. One that breaks under the write sends it again itself.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        uint32_t refusal = 0;
        const std::shared_ptr<connection> c = connected(deadline, refusal);
        if (!c) {
            if (slot && refusal) slot->refuse(refusal);
            return 0;
        }
        if (!enqueue(*c, bytes, slot, true, deadline, attempts - attempt)) {
            const std::lock_guard state(c->lock);
            if (!c->dead) return 0;  // no memory for it
            continue;
        }
        write_queued(*c);
        return slot ? 1 : 0;
    }
    return 0;
}

void pipe_client::given_up(connection& c, uint64_t last) noexcept
{
    std::vector<std::pair<std::shared_ptr<reply_slot>, std::string>> again;
    std::vector<std::string> posts;
    bool resubscribe = false;
    {
        // No write is under way: every request numbered on it has been
        // written, was taken back, or waits in the outbox.
        const std::lock_guard order(c.send_lock);
        const std::lock_guard state(c.lock);
        c.dead = true;
        c.closing = true;
        // Not written yet: a request goes again from pending below, a post as it was.
        for (connection::outgoing& unsent : c.outbox)
            if (unsent.id == 0) try {
                    posts.push_back(std::move(unsent.bytes));
                } catch (const std::bad_alloc&) {
                }
        c.outbox.clear();
        c.queued = 0;
        for (auto it = c.pending.upper_bound(last); it != c.pending.end(); it = c.pending.erase(it)) {
            std::shared_ptr<reply_slot> slot = it->second.slot.lock();
            if (!slot) continue;
            if (it->second.bytes.empty()) {
                // A subscription: a new connection asks for all of them again.
                resubscribe = true;
                slot->delivery_done();
                continue;
            }
            try {
                again.emplace_back(std::move(slot), std::move(it->second.bytes));
            } catch (const std::bad_alloc&) {
                slot->delivery_done();
            }
        }
    }
    if (resubscribe && again.empty()) {
        uint32_t refusal = 0;
        connected(std::chrono::steady_clock::now() + subscribe_patience, refusal);
    }
    for (auto& [slot, bytes] : again)
        if (send_frame(bytes, slot, slot->deadline()) == 0) slot->delivery_done();
    for (std::string& post : posts) send_frame(post, nullptr, std::chrono::steady_clock::now() + post_patience);
}

void pipe_client::watch(channel& of) noexcept
{
    try {
        const std::lock_guard guard(lock_);
        watched_.insert(of.name());
    } catch (const std::bad_alloc&) {
        return;
    }
    uint32_t refusal = 0;
    const std::shared_ptr<connection> c = connected(std::chrono::steady_clock::now() + subscribe_patience, refusal);
    if (!c) return;
    std::shared_ptr<reply_slot> slot;
    std::string bytes;
    try {
        slot = std::make_shared<reply_slot>();
        bytes = wire::encode(wire::frame_kind::subscribe, 0, of.name(), {});
    } catch (...) {
        return;
    }
    if (!enqueue(*c, bytes, slot, false, std::chrono::steady_clock::now() + subscribe_patience, 0)) return;
    write_queued(*c);
    // Once subscribe returns, the owner sends the posts that follow.
    slot->expect(1);
    message_ptr ack;
    slot->wait(subscribe_patience, ack);
}

void pipe_client::close() noexcept
{
    std::shared_ptr<connection> c;
    {
        const std::lock_guard attempt(connect_lock_);
        const std::lock_guard guard(lock_);
        closed_ = true;
        c = std::move(current_);
    }
    {
        // Not under connect_lock_: a reader may be sending again what its owner gave up.
        std::unique_lock guard(lock_);
        // A connection the owner gave up may still wait for its last answers.
        for (connection* live : live_) {
            ::SetEvent(live->stop.get());
            live->link.cancel();
        }
        readers_done_.wait(guard, [this] { return live_.empty(); });
    }
    if (c && c->thread) ::WaitForSingleObject(c->thread.get(), INFINITE);
}

DWORD WINAPI pipe_client::reader_main(void* start) noexcept
{
    {
        const std::unique_ptr<reader_start> given(static_cast<reader_start*>(start));
        given->client->reader_loop(given->link);
    }
    testbed::leave_library_thread();
}

void pipe_client::reader_loop(const std::shared_ptr<connection>& c) noexcept
{
    std::string why;
    wire::frame f;
    bool refused = false;
    while (c->link.read(f, why)) {
        if (f.kind == wire::frame_kind::closing) {
            given_up(*c, f.id);
            why = "the owner gave the connection up";
            const std::lock_guard state(c->lock);
            if (c->pending.empty()) break;
            continue;
        }
        if (f.kind == wire::frame_kind::refused) {
            refused = true;
            why = "refused: the owner has no room for this process now";
            note_refusal(ERROR_PIPE_BUSY, "the agent on " + endpoint_ + " has no room for this process now");
            break;
        }
        if (f.kind == wire::frame_kind::reply || f.kind == wire::frame_kind::unanswered) {
            const std::shared_ptr<reply_slot> slot = take(*c, f.id);
            if (slot) {
                if (f.kind == wire::frame_kind::reply)
                    if (message* const answer = new (std::nothrow) message(std::move(f.data)))
                        slot->fulfil(message_ptr(answer));
                slot->delivery_done();
            }
            // Given up and all it read answered: this side hangs up.
            const std::lock_guard state(c->lock);
            if (c->closing && c->pending.empty()) break;
        } else if (f.kind == wire::frame_kind::post) {
            channel* const target = find(f.channel);
            message_ptr posted(target ? new (std::nothrow) message(std::move(f.data)) : nullptr);
            if (posted) target->deliver_local(posted.get(), nullptr);
        } else {
            why = "malformed frame: the owner does not send requests";
            break;
        }
    }
    std::map<uint64_t, connection::waiting> ended;
    {
        const std::lock_guard state(c->lock);
        c->dead = true;
        ended.swap(c->pending);
    }
    for (auto& [id, waiting] : ended)
        if (const std::shared_ptr<reply_slot> slot = waiting.slot.lock()) {
            if (refused) slot->refuse(ERROR_PIPE_BUSY);
            slot->delivery_done();
        }
    log_call("disconnect", endpoint_ + ": " + why);
    const std::lock_guard guard(lock_);
    // Its handle goes with the last sender that still holds it.
    if (current_ == c) current_.reset();
    live_.erase(c.get());
    readers_done_.notify_all();
}

}  // namespace quoril_testbed
