// The agent (qzagent.exe) in its own process, driven over this user's pipe by
// the command-line client (qzusbiz.exe) and by the module's client object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_application.h"
#include "host_common.h"
#include "module_copies.h"
#include "peer_frames.h"
#include "process_harness.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "server_identity.h"

#include <psapi.h>

namespace {

using namespace qz_host;
using namespace qz_host_tests;

using message_ref = qz::framework::unique_reference<quoril::imessage>;

// The module's client object in this process, as qzusbiz uses it.
using client_object = qz_host::immunizer_client;

// Another program on the channel, in this process: sends requests of its own
// making and sees the posts, reaching the agent as any program would.
class bus_peer {
public:
    bus_peer()
        : bus_("host_tests"), endpoint_(bus_.endpoint()),
          channel_(endpoint_ ? endpoint_->get_channel(channel_name) : nullptr)
    {
    }
    // Unsubscribed; then off the bus, the object back and the library freed.
    ~bus_peer()
    {
        if (subscription_) channel_->unsubscribe(subscription_);
    }
    bool ready() const noexcept { return channel_ != nullptr; }

    bool subscribe()
    {
        subscription_ = channel_->subscribe();
        return subscription_ && subscription_->set_handler(&on_post, this, 0) == 0;
    }
    // The method and path of the first post, once it came.
    bool wait(std::string& method, std::wstring& path)
    {
        std::unique_lock guard(lock_);
        if (!arrived_.wait_for(guard, std::chrono::milliseconds(generous_ms), [&] { return !method_.empty(); }))
            return false;
        method = method_;
        path = path_;
        return true;
    }

    // A request that fill sets the keys of; the status of send, and the reply when it is 0.
    template <class Fill>
    uint32_t send(Fill fill, message_ref& reply)
    {
        reply.reset();
        const message_ref request(endpoint_->create_message(0));
        if (!request) return ERROR_OUTOFMEMORY;
        fill(request.get());
        request->commit();
        const uint32_t status = channel_->send(request.get(), reply.put(), generous_ms);
        if (status != 0) reply.reset();
        return status;
    }

private:
    static void on_post(quoril::imessage* message, void* context) noexcept
    {
        auto& self = *static_cast<bus_peer*>(context);
        const std::lock_guard guard(self.lock_);
        if (!self.method_.empty() || !message->has_key("method", quoril::value_type::string)) return;
        self.method_ = message->get_string("method");
        if (message->has_key("path", quoril::value_type::wstring)) self.path_ = message->get_wstring("path");
        self.arrived_.notify_all();
    }

    bus_application bus_;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
    quoril::isubscription* subscription_ = nullptr;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string method_;
    std::wstring path_;
};

// "qzusbiz immunize --force C:\\"; the first post the watcher sees is the agent's that says so.
void immunize_and_see_the_post(bus_peer& watcher)
{
    const cli_result immunized = qzusbiz(L"immunize --force C:\\");
    EXPECT_EQ(immunized.code, 0u) << immunized.err;
    std::string method;
    std::wstring path;
    ASSERT_TRUE(watcher.wait(method, path));
    EXPECT_EQ(method, "drive_immunized");
    EXPECT_EQ(path, L"C:\\");
}

// C:\ of the test prefix carries the immunization only while a case needs it.
void remove_immunization()
{
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
}

// The agent's pipe, waiting while all its instances are taken.
handle open_pipe(DWORD access, DWORD flags)
{
    const std::wstring pipe = testbed::utf16(channel_endpoint());
    for (int attempt = 0; attempt < 100; ++attempt) {
        handle opened(::CreateFileW(pipe.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr));
        if (opened || ::GetLastError() != ERROR_PIPE_BUSY) return opened;
        ::WaitNamedPipeW(pipe.c_str(), generous_ms);
    }
    return handle();
}

TEST(AgentProcess, AnswersTheCommandLineClientAndTheClientObject)
{
    remove_immunization();
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();

    const cli_result info = qzusbiz(L"info C:\\");
    EXPECT_EQ(info.code, 0u) << info.err;
    EXPECT_EQ(info.out, "C:\\  removable: no  immunized: no\n");

    const cli_result autorun = qzusbiz(L"autorun");
    EXPECT_EQ(autorun.code, 0u) << autorun.err;
    EXPECT_TRUE(contains(autorun.out, "autorun: ")) << autorun.out;

    const cli_result not_root = qzusbiz(L"info C:\\windows");
    EXPECT_EQ(not_root.code, uint32_t{ERROR_INVALID_PARAMETER});
    EXPECT_TRUE(contains(not_root.err, "drive root")) << not_root.err;

    {
        bus_peer watcher;
        ASSERT_TRUE(watcher.ready());
        ASSERT_TRUE(watcher.subscribe());
        immunize_and_see_the_post(watcher);
    }

    {
        client_object client;
        ASSERT_TRUE(client.status() == 0);
        drive_info answer{true, false};
        EXPECT_EQ(client.immunizer().GetDriveInfo(L"C:\\", &answer), 0u);
        EXPECT_FALSE(answer.removable);
        EXPECT_TRUE(answer.immunized);
        EXPECT_EQ(client.immunizer().ImmunizeDrive(L"C:"), uint32_t{ERROR_INVALID_PARAMETER})
            << "the path goes unchanged";
    }
    remove_immunization();

    // A second agent refuses to start and leaves the first one alone.
    {
        agent second;
        EXPECT_FALSE(second.ready());
        EXPECT_EQ(second.exit_code(), uint32_t{ERROR_ALREADY_EXISTS});
    }
    EXPECT_TRUE(running.running());

    EXPECT_EQ(running.stop(), 0u) << running.out();
    const std::string log = running.log();
    EXPECT_TRUE(contains(log, "quoril: request cl.qzagent.explorer.actions")) << log;
    EXPECT_TRUE(contains(log, "qzusbizproxy_impl::_OnGetDriveInfoHandler: Replied to message get_drive_info")) << log;
    EXPECT_TRUE(contains(log, "qzagent: stopped")) << log;
}

TEST(AgentProcess, OnlyThisUserAndSystemMayOpenThePipe)
{
    agent running;
    ASSERT_TRUE(running.ready());
    const handle peer = open_pipe(READ_CONTROL, 0);
    ASSERT_TRUE(peer);
    DWORD size = 0;
    ::GetKernelObjectSecurity(peer.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    ASSERT_GT(size, 0u);
    std::vector<char> descriptor(size);
    ASSERT_TRUE(::GetKernelObjectSecurity(peer.get(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size));
    qz::framework::unique_local<wchar_t> text;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, text.put(), nullptr));
    const std::string sddl = testbed::utf8(text.get());
    EXPECT_EQ(sddl, "D:P(A;;GA;;;" + user_sid() + ")(A;;GA;;;SY)");
}

TEST(AgentProcess, RefusesAPipeThatAnotherProcessServes)
{
    // A squatter that took the endpoint first: the agent must not share it.
    const handle squatter(::CreateNamedPipeW(testbed::utf16(channel_endpoint()).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                                             nullptr));
    ASSERT_TRUE(squatter);
    agent refused;
    EXPECT_FALSE(refused.ready());
    EXPECT_EQ(refused.exit_code(), uint32_t{ERROR_PIPE_BUSY});
    EXPECT_TRUE(contains(refused.log(), "serve refused")) << refused.log();
}

TEST(AgentProcess, NamesALibraryMissingBesideIt)
{
    struct missing_case {
        const wchar_t* missing;
        std::vector<std::wstring> beside;  // what lies beside the copy of qzagent.exe
        const char* told;
    };
    const missing_case cases[] = {
        {L"quoril.dll", {L"qzagent.exe"}, "quoril.dll is missing beside qzagent.exe"},
        {L"qzusbizcomm.dll", {L"qzagent.exe", L"quoril.dll"}, "qzusbizcomm.dll is missing beside qzagent.exe"},
    };
    for (const missing_case& test : cases) {
        SCOPED_TRACE(testbed::utf8(test.missing));
        const qz::testing::copy_folder folder(test.beside);
        ASSERT_TRUE(folder.ready());
        const std::wstring log = temp_file(L"agent.log");
        const cli_result started = run_program(folder.path(L"qzagent.exe"), L"--log \"" + log + L"\"");
        ::DeleteFileW(log.c_str());
        EXPECT_EQ(started.code, uint32_t{ERROR_MOD_NOT_FOUND}) << started.err;
        EXPECT_TRUE(contains(started.err, test.told)) << started.err;
    }
}

TEST(AgentProcess, WithoutTheAgentARequestFailsAtOnce)
{
    client_object client;
    ASSERT_TRUE(client.status() == 0);
    drive_info answer{};
    EXPECT_EQ(client.immunizer().GetDriveInfo(L"C:\\", &answer), not_sent);

    const cli_result info = qzusbiz(L"info C:\\");
    EXPECT_EQ(info.code, not_sent);
    EXPECT_TRUE(contains(info.err, "agent is not running")) << info.err;
    EXPECT_EQ(qzusbiz(L"watch").code, not_sent);
}

TEST(AgentProcess, AnAgentKilledDuringARequestEndsIt)
{
    const std::wstring held_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".held";
    const handle held(::CreateEventW(nullptr, TRUE, FALSE, held_name.c_str()));
    agent running(L"--hold get_drive_info --held-event " + held_name);
    ASSERT_TRUE(running.ready());

    client_object client;
    ASSERT_TRUE(client.status() == 0);
    const handle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<uint32_t> result{0};
    std::thread request([&] {
        drive_info answer{};
        result = client.immunizer().GetDriveInfo(L"C:\\", &answer);
        ::SetEvent(answered.get());
    });
    const bool was_held = ::WaitForSingleObject(held.get(), generous_ms) == WAIT_OBJECT_0;
    running.kill();
    const bool ended = ::WaitForSingleObject(answered.get(), generous_ms) == WAIT_OBJECT_0;
    if (!ended) running.kill();
    request.join();
    EXPECT_TRUE(was_held);
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.load(), not_sent);
}

TEST(AgentProcess, KeysKeepTheirTypesAcrossThePipe)
{
    agent running;
    ASSERT_TRUE(running.ready());
    bus_peer peer;
    ASSERT_TRUE(peer.ready());
    const auto request = [](const char* version_as, const char* path_as) {
        return [=](quoril::imessage* m) {
            m->set_string("module", "usb_immunizer");
            m->set_string("method", "get_drive_info");
            if (std::string(version_as) == "integer") m->set_integer("version", 1);
            else m->set_string("version", "1");
            if (std::string(path_as) == "wstring") m->set_wstring("path", L"C:\\");
            else m->set_string("path", "C:\\");
        };
    };
    message_ref reply;
    ASSERT_EQ(peer.send(request("integer", "wstring"), reply), 0u);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_key("error", quoril::value_type::integer));
    EXPECT_FALSE(reply->has_key("error", quoril::value_type::string));
    EXPECT_EQ(reply->get_integer("error"), 0);
    EXPECT_TRUE(reply->has_key("removable", quoril::value_type::integer));

    // The agent sees a text "version" or a narrow "path" as they are, and drops the request.
    EXPECT_EQ(peer.send(request("string", "wstring"), reply), uint32_t{ERROR_TIMEOUT});
    EXPECT_EQ(peer.send(request("integer", "string"), reply), uint32_t{ERROR_TIMEOUT});
    EXPECT_FALSE(reply);

    // A wide path beyond ASCII is carried as a wide text: the service answers it.
    ASSERT_EQ(peer.send(
                  [](quoril::imessage* m) {
                      m->set_string("method", "get_drive_info");
                      m->set_integer("version", 1);
                      m->set_wstring("path", L"\u00C9\u4E2D:\\");
                  },
                  reply),
              0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_integer("error"), ERROR_INVALID_PARAMETER) << "not a drive root";
    EXPECT_EQ(running.stop(), 0u);
    const std::string log = running.log();
    EXPECT_TRUE(contains(log, "message version mismatch!"));
}

TEST(AgentProcess, StopsWhileRequestsAreInFlight)
{
    agent running;
    ASSERT_TRUE(running.ready());
    client_object client;
    ASSERT_TRUE(client.status() == 0);
    constexpr int threads = 4;
    std::atomic<int> answered{0}, unexpected{0};
    const handle under_way(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&] {
            for (;;) {
                drive_info answer{};
                const uint32_t result = client.immunizer().GetDriveInfo(L"C:\\", &answer);
                if (result != 0) {
                    if (result != not_sent) ++unexpected;
                    return;
                }
                if (++answered == 4 * threads) ::SetEvent(under_way.get());
            }
        });
    const bool busy = ::WaitForSingleObject(under_way.get(), generous_ms) == WAIT_OBJECT_0;
    const DWORD stopped = running.stop();
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(busy);
    EXPECT_EQ(stopped, 0u) << running.out();
    EXPECT_EQ(unexpected.load(), 0);
}

TEST(AgentProcess, AMalformedFrameDropsThatPeerOnly)
{
    agent running;
    ASSERT_TRUE(running.ready());
    const std::string one_integer = header(1) + raw<uint32_t>(1) + name("version");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"zero length", raw<uint32_t>(0)},
        {"length past the limit", raw<uint32_t>(0x7fffffff) + "xxxx"},
        {"bad frame kind", frame_bytes(header(9) + raw<uint32_t>(0))},
        {"bad type tag", frame_bytes(one_integer + raw<uint8_t>(7) + raw<int64_t>(1))},
        {"truncated value", frame_bytes(one_integer + raw<uint8_t>(1) + "abc")},
        {"text longer than the frame",
         frame_bytes(one_integer.substr(0, one_integer.size()) + raw<uint8_t>(2) + raw<uint32_t>(1000) + "ab")},
        {"NUL inside a key", frame_bytes(header(1) + raw<uint32_t>(1) + name(std::string("ver\0sion", 8)) +
                                         raw<uint8_t>(1) + raw<int64_t>(1))},
        {"bytes after the last key", frame_bytes(header(1) + raw<uint32_t>(0) + "junk")},
        {"channel not served", frame_bytes(header(1, "cl.other") + raw<uint32_t>(0))},
        {"a peer answering", frame_bytes(header(4) + raw<uint32_t>(0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(peer);
        const handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED io{};
        io.hEvent = event.get();
        DWORD done = 0;
        if (!::WriteFile(peer.get(), c.bytes.data(), static_cast<DWORD>(c.bytes.size()), nullptr, &io)) {
            ASSERT_EQ(::GetLastError(), DWORD{ERROR_IO_PENDING});
        }
        ASSERT_TRUE(::GetOverlappedResult(peer.get(), &io, &done, TRUE));
        // The agent hangs up: the read ends without data.
        char byte = 0;
        io = OVERLAPPED{};
        io.hEvent = event.get();
        ::ResetEvent(event.get());
        BOOL read = ::ReadFile(peer.get(), &byte, 1, nullptr, &io);
        if (!read && ::GetLastError() == ERROR_IO_PENDING) {
            const bool woken = ::WaitForSingleObject(event.get(), generous_ms) == WAIT_OBJECT_0;
            if (!woken) ::CancelIoEx(peer.get(), &io);
            read = ::GetOverlappedResult(peer.get(), &io, &done, TRUE);
            EXPECT_TRUE(woken) << "not disconnected";
        }
        EXPECT_FALSE(read);
    }
    {
        // Cut off in the middle of a frame.
        const handle peer = open_pipe(GENERIC_WRITE, 0);
        ASSERT_TRUE(peer);
        const std::string half = frame_bytes(header(1) + raw<uint32_t>(0)).substr(0, 9);
        DWORD done = 0;
        ASSERT_TRUE(::WriteFile(peer.get(), half.data(), static_cast<DWORD>(half.size()), &done, nullptr));
    }
    ASSERT_TRUE(running.running());
    client_object client;
    ASSERT_TRUE(client.status() == 0);
    drive_info answer{true, true};
    EXPECT_EQ(client.immunizer().GetDriveInfo(L"C:\\", &answer), 0u) << "still serving";
    EXPECT_FALSE(answer.removable);
    EXPECT_EQ(running.stop(), 0u);
    EXPECT_TRUE(contains(running.log(), "malformed frame: bad type tag 7"));
}

// Waits until the agent's log has a record with text in it.
bool wait_for_record(const agent& running, const std::string& text) { return wait_for_text(running.log_file(), text); }

// The most private memory the agent has had.
size_t peak_private_bytes(const agent& running)
{
    const handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.pid()));
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    return process && ::GetProcessMemoryInfo(process.get(), &counters, sizeof(counters)) ? counters.PeakPagefileUsage
                                                                                         : 0;
}

// The whole of bytes written to an overlapped pipe, within the generous time.
bool write_all(HANDLE pipe, const std::string& bytes)
{
    const handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};
    io.hEvent = event.get();
    DWORD done = 0;
    if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &io) &&
        ::GetLastError() != ERROR_IO_PENDING)
        return false;
    if (::WaitForSingleObject(event.get(), generous_ms) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &io);
    return ::GetOverlappedResult(pipe, &io, &done, TRUE) && done == bytes.size();
}

// A read kept pending on a peer's end: it ends when the agent drops the peer.
class pending_read {
public:
    explicit pending_read(handle pipe) : pipe_(std::move(pipe)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        io_.hEvent = event_.get();
        if (!::ReadFile(pipe_.get(), &byte_, 1, nullptr, &io_) && ::GetLastError() != ERROR_IO_PENDING)
            ::SetEvent(event_.get());
    }
    ~pending_read()
    {
        ::CancelIoEx(pipe_.get(), &io_);
        DWORD done = 0;
        ::GetOverlappedResult(pipe_.get(), &io_, &done, TRUE);
    }
    pending_read(const pending_read&) = delete;
    pending_read& operator=(const pending_read&) = delete;
    HANDLE ended() const noexcept { return event_.get(); }

private:
    handle pipe_;
    handle event_;
    OVERLAPPED io_{};
    char byte_ = 0;
};

// Sets a variable of this process, which the agents it starts inherit, for a while.
class environment_setting {
public:
    environment_setting(const wchar_t* name, const wchar_t* value) : name_(name)
    {
        if (value) ::SetEnvironmentVariableW(name, value);
    }
    ~environment_setting() { ::SetEnvironmentVariableW(name_, nullptr); }
    environment_setting(const environment_setting&) = delete;
    environment_setting& operator=(const environment_setting&) = delete;

private:
    const wchar_t* name_;
};

uint32_t normal_request()
{
    client_object client;
    if (!client.status() == 0) return ERROR_NOT_READY;
    drive_info answer{true, true};
    return client.immunizer().GetDriveInfo(L"C:\\", &answer);
}

bool file_exists(const wchar_t* path) { return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Waits until the agent has dropped every one of the peers.
bool all_dropped(const std::vector<std::unique_ptr<pending_read>>& peers)
{
    for (const auto& p : peers)
        if (::WaitForSingleObject(p->ended(), generous_ms) != WAIT_OBJECT_0) return false;
    return true;
}

// One read of at most size bytes from an overlapped pipe, within the generous
// time: the bytes read, 0 when it failed or the peer ended.
DWORD read_some(HANDLE pipe, HANDLE event, char* into, DWORD size)
{
    OVERLAPPED io{};
    io.hEvent = event;
    DWORD done = 0;
    if (!::ReadFile(pipe, into, size, nullptr, &io) && ::GetLastError() != ERROR_IO_PENDING) return 0;
    if (::WaitForSingleObject(event, generous_ms) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &io);
    return ::GetOverlappedResult(pipe, &io, &done, TRUE) ? done : 0;
}

// The next frame from an overlapped pipe, whole, within the generous time;
// what came with it after it stays in got.
bool read_frame(HANDLE pipe, std::string& got, std::string& frame)
{
    const handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    uint32_t size = 0;
    const auto whole = [&] {
        if (got.size() < 4) return false;
        std::memcpy(&size, got.data(), sizeof(size));
        return got.size() >= 4 + static_cast<size_t>(size);
    };
    while (!whole()) {
        char chunk[4096];
        const DWORD done = read_some(pipe, event.get(), chunk, sizeof(chunk));
        if (done == 0) return false;
        got.append(chunk, done);
    }
    frame = got.substr(0, 4 + size);
    got.erase(0, 4 + size);
    return true;
}

// What one hostile peer does to a running agent; the pipes it keeps open stay
// in held until the case ends.
struct hostile_peer {
    const char* what;
    const wchar_t* most_peers;  // the agent's peer limit, or null for the default
    std::function<void(agent&, std::vector<handle>& held)> act;
    const char* record;                 // what the agent's log says about it
    const wchar_t* patience = nullptr;  // the agent's patience with a peer that takes nothing, or null
};

TEST(AgentProcess, HostilePeersDelayNobodyAndAreDropped)
{
    remove_immunization();
    const auto connect = [] { return open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED); };
    // A peer that sends bytes (all of them, when must_arrive) and then stays, reading nothing.
    const auto sends = [&](std::string bytes, bool must_arrive) {
        return [=](agent&, std::vector<handle>& held) {
            handle peer = connect();
            ASSERT_TRUE(peer);
            const bool arrived = write_all(peer.get(), bytes);
            ASSERT_TRUE(arrived || !must_arrive);
            held.push_back(std::move(peer));
        };
    };
    // On a slow machine that peer may be dropped before it has sent them all.
    std::string many_requests;
    for (int i = 0; i < 2000; ++i) many_requests += request_frame(1, "get_drive_info");
    const hostile_peer cases[] = {
        {"sends requests and never reads its replies", nullptr, sends(many_requests, false), "does not read"},
        {"sends half a length and no more", nullptr, sends(raw<uint16_t>(40), true),
         "malformed frame: not whole within"},
        {"claims a body far longer than it sends", nullptr,
         sends(raw<uint32_t>(1u << 20) + header(1) + raw<uint32_t>(1000), true), "malformed frame: not whole within"},
        // Dropped on the header, not later by the frame deadline.
        {"announces a body over the limit", nullptr, sends(raw<uint32_t>((1u << 20) + 1) + header(1), true),
         "malformed frame: bad length 1048577"},
        {"dribbles a request, a few bytes at a time", nullptr,
         [&](agent& running, std::vector<handle>& held) {
             handle peer = connect();
             ASSERT_TRUE(peer);
             const HANDLE pipe = peer.get();
             pending_read dropped(std::move(peer));
             // Each chunk well within the deadline of the one before: only a
             // deadline from the frame's first byte drops it before it is whole.
             const std::string request = request_frame(1, "get_drive_info");
             size_t sent = 0;
             while (sent < request.size() && ::WaitForSingleObject(dropped.ended(), 400) == WAIT_TIMEOUT)
                 if (write_all(pipe, request.substr(sent, 2))) sent += 2;
             EXPECT_LT(sent, request.size()) << "the whole frame went in: " << running.log();
             EXPECT_EQ(::WaitForSingleObject(dropped.ended(), generous_ms), DWORD{WAIT_OBJECT_0});
             static_cast<void>(held);
         },
         "malformed frame: not whole within 5000 ms of its first byte"},
        {"reads its replies just fast enough for its patience, never catching up", nullptr,
         [&](agent& running, std::vector<handle>& held) {
             handle peer = connect();
             ASSERT_TRUE(peer);
             std::string flood;
             for (int i = 0; i < 200000; ++i) flood += request_frame(1, "get_drive_info");
             const handle written(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
             OVERLAPPED write_io{};
             write_io.hEvent = written.get();
             if (!::WriteFile(peer.get(), flood.data(), static_cast<DWORD>(flood.size()), nullptr, &write_io)) {
                 ASSERT_EQ(::GetLastError(), DWORD{ERROR_IO_PENDING});
             }
             // A page now and then: every write of the agent ends well within
             // its patience, while what waits for the peer only grows.
             const handle read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
             char page[4096];
             bool ended = false;
             for (int turn = 0; turn < 600 && !ended; ++turn) {
                 OVERLAPPED io{};
                 io.hEvent = read_done.get();
                 ::ResetEvent(read_done.get());
                 DWORD got = 0;
                 if (!::ReadFile(peer.get(), page, sizeof(page), nullptr, &io) &&
                     ::GetLastError() != ERROR_IO_PENDING) {
                     ended = true;
                     break;
                 }
                 if (::WaitForSingleObject(read_done.get(), generous_ms) != WAIT_OBJECT_0)
                     ::CancelIoEx(peer.get(), &io);
                 ended = !::GetOverlappedResult(peer.get(), &io, &got, TRUE) || got == 0;
                 if (!ended) ::Sleep(250);  // the peer's pace, not a wait for the agent
             }
             EXPECT_TRUE(ended) << "never dropped";
             ::CancelIoEx(peer.get(), &write_io);
             DWORD done = 0;
             ::GetOverlappedResult(peer.get(), &write_io, &done, TRUE);
             EXPECT_TRUE(wait_for_record(running, "its queue is full")) << running.log();
             EXPECT_FALSE(contains(running.log(), "took no byte within")) << "dropped for its patience instead";
             static_cast<void>(held);
         },
         "its queue is full"},
        {"holds every instance but one, idle", L"4",
         [&](agent& running, std::vector<handle>& held) {
             // Four instances, one kept listening: the fourth idle peer takes
             // the place of the one idle longest, the first.
             std::vector<std::unique_ptr<pending_read>> peers;
             for (int i = 1; i <= 4; ++i) {
                 handle peer = connect();
                 ASSERT_TRUE(peer);
                 peers.push_back(std::make_unique<pending_read>(std::move(peer)));
                 ASSERT_TRUE(wait_for_record(running, "connect peer " + std::to_string(i) + " ")) << running.log();
             }
             EXPECT_EQ(::WaitForSingleObject(peers[0]->ended(), generous_ms), DWORD{WAIT_OBJECT_0});
             for (size_t i = 1; i < peers.size(); ++i)
                 EXPECT_EQ(::WaitForSingleObject(peers[i]->ended(), 0), DWORD{WAIT_TIMEOUT}) << i;
             // The record names the peer that gave way, and why.
             ASSERT_TRUE(wait_for_record(running, "closed to keep 1 instances listening")) << running.log();
             const std::string log = running.log();
             const size_t at = log.find("closed to keep");
             EXPECT_NE(log.rfind("disconnect peer 1 (", at), std::string::npos) << log;
             static_cast<void>(held);
         },
         "instances listening"},
        {"holds its share with replies it does not read, and asks for more", L"2",
         [&](agent& running, std::vector<handle>& held) {
             // Two instances, one kept listening, one for a process when short:
             // the first peer is owed replies, so the second of its process is refused.
             // Their replies are more than the pipe holds; few enough that they are
             // all read long before its patience ends, however slow the machine.
             std::string requests;
             for (int i = 0; i < 300; ++i) requests += request_frame(1, "get_drive_info");
             sends(requests, true)(running, held);
             if (::testing::Test::HasFatalFailure()) return;
             handle second = connect();
             ASSERT_TRUE(second);
             std::string got, frame;
             ASSERT_TRUE(read_frame(second.get(), got, frame)) << running.log();
             ASSERT_GE(frame.size(), size_t{5});
             EXPECT_EQ(frame[4], 6) << "told it is refused";
             EXPECT_TRUE(wait_for_record(running, "refused peer 2 (")) << running.log();
             second.reset();
             // Another program has its place.
             const cli_result info = qzusbiz(L"info C:\\");
             EXPECT_EQ(info.code, 0u) << info.err;
             // The first goes for not reading; this process has its share again.
             EXPECT_TRUE(wait_for_record(running, "does not read")) << running.log();
         },
         "instances and no more are free", L"15000"},
        {"posts a request", nullptr,
         [&](agent& running, std::vector<handle>& held) {
             handle peer = connect();
             ASSERT_TRUE(peer);
             ASSERT_TRUE(write_all(peer.get(), request_frame(2, "immunize_drive")));
             ASSERT_TRUE(wait_for_record(running, "post dropped")) << running.log();
             EXPECT_FALSE(file_exists(L"C:\\autorun.inf")) << "the drive was immunized";
             held.push_back(std::move(peer));
         },
         "it names the request immunize_drive"},
        {"floods the pipe with connections that each claim a large frame", nullptr,
         [&](agent&, std::vector<handle>&) {
             std::vector<std::unique_ptr<pending_read>> flood;
             for (int i = 0; i < 300; ++i) {
                 handle peer = connect();
                 ASSERT_TRUE(peer) << i;
                 write_all(peer.get(), raw<uint32_t>(1u << 20));  // fails for a peer refused already
                 flood.push_back(std::make_unique<pending_read>(std::move(peer)));
             }
             EXPECT_TRUE(all_dropped(flood));
         },
         "instances listening"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const environment_setting limit(L"QZ_QUORIL_MOST_PEERS", c.most_peers);
        const environment_setting patience(L"QZ_QUORIL_PATIENCE_MS", c.patience);
        agent running;
        ASSERT_TRUE(running.ready()) << running.out();
        std::vector<handle> held;
        c.act(running, held);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(normal_request(), 0u) << "another program is answered meanwhile\n" << running.log();
        EXPECT_TRUE(wait_for_record(running, c.record)) << running.log();
        // Never the memory of the lengths peers claimed.
        EXPECT_LT(peak_private_bytes(running), size_t{200} << 20);
        EXPECT_EQ(running.stop(), 0u) << "stopped while the peer is there";
        EXPECT_FALSE(running.running());
    }
}

TEST(AgentProcess, APeersPostReachesTheOwnerButNoWatcher)
{
    remove_immunization();
    agent running;
    ASSERT_TRUE(running.ready());
    bus_peer watcher;
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(watcher.subscribe());
    const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(write_all(peer.get(), request_frame(2, "drive_immunized", L"Z:\\")));
    ASSERT_TRUE(wait_for_record(running, "post cl.qzagent.explorer.actions from peer")) << running.log();
    // The first post the watcher sees is the owner's.
    immunize_and_see_the_post(watcher);
    remove_immunization();
    EXPECT_EQ(running.stop(), 0u);
}

TEST(AgentProcess, RepliesThatPileUpForAPeerReachItWholeAndOnce)
{
    agent running;
    ASSERT_TRUE(running.ready());
    const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(peer);
    // As many requests as a peer may have in flight, in one write: their
    // replies are ready at about the same time and wait for one another.
    constexpr uint64_t requests = 64;
    std::string bytes;
    for (uint64_t id = 1; id <= requests; ++id) {
        std::string frame = request_frame(1, "get_drive_info");
        std::memcpy(frame.data() + 5, &id, sizeof(id));
        bytes += frame;
    }
    ASSERT_TRUE(write_all(peer.get(), bytes));
    std::set<uint64_t> answered;
    std::string got;
    while (answered.size() < requests) {
        std::string frame;
        ASSERT_TRUE(read_frame(peer.get(), got, frame)) << answered.size() << " replies came";
        ASSERT_GE(frame.size(), size_t{13});
        uint64_t id = 0;
        std::memcpy(&id, frame.data() + 5, sizeof(id));
        EXPECT_EQ(frame[4], 4) << "a reply, for " << id;
        EXPECT_TRUE(id >= 1 && id <= requests) << id;
        EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    }
    EXPECT_TRUE(got.empty()) << got.size() << " bytes more";
    EXPECT_EQ(running.stop(), 0u);
}

TEST(AgentProcess, FramesBeforeABadOneInTheSameWriteAreServed)
{
    agent running;
    ASSERT_TRUE(running.ready());
    const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(write_all(peer.get(), request_frame(1, "get_drive_info") + std::string(64, '\xff')));
    std::string got, frame;
    ASSERT_TRUE(read_frame(peer.get(), got, frame)) << running.log();
    ASSERT_GE(frame.size(), size_t{5});
    EXPECT_EQ(frame[4], 4) << "the request before the garbage is answered";
    EXPECT_FALSE(read_frame(peer.get(), got, frame)) << "then the peer is dropped";
    EXPECT_TRUE(wait_for_record(running, "malformed frame: bad length")) << running.log();
    EXPECT_EQ(running.stop(), 0u);
}

TEST(AgentProcess, NoOtherProgramCanAddAnInstanceOfItsPipe)
{
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    // Whatever limit the newcomer asks for, the agent's stands: it is full.
    for (const DWORD limit : {DWORD{PIPE_UNLIMITED_INSTANCES}, DWORD{64}, DWORD{1}}) {
        const handle forged(::CreateNamedPipeW(testbed::utf16(channel_endpoint()).c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, limit, 4096, 4096, 0, nullptr));
        EXPECT_FALSE(forged) << limit;
    }
    EXPECT_EQ(normal_request(), 0u) << running.log();
    EXPECT_EQ(running.stop(), 0u);
}

// A frame's kind and id, as read_frame gives it.
uint8_t frame_kind(const std::string& frame) { return frame.size() > 4 ? static_cast<uint8_t>(frame[4]) : 0; }
uint64_t frame_id(const std::string& frame)
{
    uint64_t id = 0;
    if (frame.size() >= 13) std::memcpy(&id, frame.data() + 5, sizeof(id));
    return id;
}
// The agent's word that it reads no more, having read the requests up to id.
std::string closing_frame(uint64_t id) { return frame_bytes(header(7, channel_name, id) + raw<uint32_t>(0)); }

TEST(AgentProcess, APeerThatGivesWayIsToldWhatWasReadAndNothingLaterIsServed)
{
    // Two instances, one kept listening: a second peer makes the first give way.
    const environment_setting limit(L"QZ_QUORIL_MOST_PEERS", L"2");
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    const handle first = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(first);
    std::string got, frame;
    ASSERT_TRUE(write_all(first.get(), request_frame(1, "get_drive_info", L"C:\\", 5)));
    ASSERT_TRUE(read_frame(first.get(), got, frame)) << running.log();
    EXPECT_EQ(frame_kind(frame), 4);
    const handle second = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(second);
    ASSERT_TRUE(read_frame(first.get(), got, frame)) << running.log();
    EXPECT_EQ(frame_kind(frame), 7) << "told it gives way";
    EXPECT_EQ(frame_id(frame), 5u) << "the last request read";
    // Sent after the word: never served, and the peer is let go all the same.
    ASSERT_TRUE(write_all(first.get(), request_frame(1, "get_drive_info", L"C:\\", 6)));
    while (read_frame(first.get(), got, frame)) EXPECT_NE(frame_id(frame), 6u) << "served after it gave way";
    ASSERT_TRUE(wait_for_record(running, "closed to keep 1 instances listening")) << running.log();
    const std::string log = running.log();
    size_t served = 0;
    for (size_t at = log.find("from peer 1 ("); at != std::string::npos; at = log.find("from peer 1 (", at + 1))
        ++served;
    EXPECT_EQ(served, 1u) << log;
    EXPECT_EQ(running.stop(), 0u);
}

TEST(AgentProcess, ADeliveryHeldAfterItsPeerLeftDelaysNobody)
{
    // One port thread, so that a delivery run on it would hold every peer's I/O.
    const environment_setting port_threads(L"QZ_QUORIL_PORT_THREADS", L"1");
    const std::wstring held_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".held";
    const handle held(::CreateEventW(nullptr, TRUE, FALSE, held_name.c_str()));
    agent running(L"--hold get_drive_info --held-event " + held_name);
    ASSERT_TRUE(running.ready()) << running.out();
    {
        const handle leaving = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(write_all(leaving.get(), request_frame(1, "get_drive_info", L"C:\\", 5)));
        ASSERT_EQ(::WaitForSingleObject(held.get(), generous_ms), DWORD{WAIT_OBJECT_0}) << running.log();
    }
    ASSERT_TRUE(wait_for_record(running, "disconnect peer 1 (")) << running.log();
    const handle asking = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(asking);
    std::string got, frame;
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(write_all(asking.get(), request_frame(1, "get_drive_info", L"C:\\", id)));
        ASSERT_TRUE(read_frame(asking.get(), got, frame)) << "not answered while another delivery is held";
        EXPECT_EQ(frame_kind(frame), 4);
        EXPECT_EQ(frame_id(frame), id);
    }
    // The stop lets the held call go; its answer has nobody to reach.
    EXPECT_EQ(running.stop(), 0u) << running.out();
    // Held until the stop, or ended by its own time: either way after the others' answers.
    const std::string log = running.log();
    const size_t held_ended = std::min(log.find("sending request failed"), log.find("the agent is stopping"));
    const size_t last_answer = log.rfind("response: [{\"data\"");
    ASSERT_NE(held_ended, std::string::npos) << log;
    ASSERT_NE(last_answer, std::string::npos) << log;
    EXPECT_GT(held_ended, last_answer) << "the others were answered only once the held call ended";
}

TEST(AgentProcess, APeerAtItsInFlightCapThatReadsEachReplyIsNeverRefused)
{
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(peer);
    // As many requests in flight as one peer may have, and the next one as
    // soon as each reply is read: by then the answered one's place is free.
    constexpr uint64_t cap = 256, rounds = 2000;
    std::string first;
    for (uint64_t id = 1; id <= cap; ++id) first += request_frame(1, "get_drive_info", L"C:\\", id);
    ASSERT_TRUE(write_all(peer.get(), first));
    std::string got, frame;
    for (uint64_t next = cap + 1; next <= cap + rounds; ++next) {
        ASSERT_TRUE(read_frame(peer.get(), got, frame)) << running.log();
        ASSERT_EQ(frame_kind(frame), 4) << "request " << frame_id(frame) << " refused, " << next - cap - 1
                                        << " replies read";
        ASSERT_TRUE(write_all(peer.get(), request_frame(1, "get_drive_info", L"C:\\", next)));
    }
    EXPECT_EQ(running.stop(), 0u);
}

TEST(AgentProcess, PeersThatHangUpWhileTheirRepliesAreWrittenLeaveEachInstanceListeningOnce)
{
    // A few instances: each peer soon takes the place of one that has just
    // left with its read and a write of its replies ending together.
    const environment_setting limit(L"QZ_QUORIL_MOST_PEERS", L"8");
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    // Asks for the channel's posts, over and over: acknowledgements that are
    // more than the pipe's buffer holds, each made at once.
    std::string subscribes;
    for (uint64_t id = 1; id <= 400; ++id) subscribes += frame_bytes(header(3, channel_name, id) + raw<uint32_t>(0));
    // An instance listened on twice takes its next client twice: two peers
    // that split the client's bytes between them, or refuse it.
    for (int i = 0; i < 200; ++i) {
        const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(peer) << i;
        ASSERT_TRUE(write_all(peer.get(), subscribes)) << i << "\n" << running.log();
        std::string got, frame;
        ASSERT_TRUE(read_frame(peer.get(), got, frame)) << i << "\n" << running.log();
        EXPECT_EQ(frame_kind(frame), 4) << i;
    }
    EXPECT_EQ(normal_request(), 0u) << running.log();
    EXPECT_EQ(running.stop(), 0u);
}

// Exactly size bytes from an overlapped pipe, within the generous time.
bool read_exactly(HANDLE pipe, size_t size, std::string& into)
{
    const handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    into.assign(size, '\0');
    for (size_t at = 0; at < size;) {
        const DWORD done = read_some(pipe, event.get(), into.data() + at, static_cast<DWORD>(size - at));
        if (done == 0) return false;
        at += done;
    }
    return true;
}

TEST(AgentProcess, ASlowSteadyReaderIsKeptAndOneThatStopsIsDroppedSayingWhatItTook)
{
    // A short patience, so that patience reckoned on anything but each byte
    // taken drops this reader within the case.
    const environment_setting patience(L"QZ_QUORIL_PATIENCE_MS", L"2000");
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    const handle peer = open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(peer);
    std::string requests;
    for (uint64_t id = 1; id <= 1000; ++id) requests += request_frame(1, "get_drive_info", L"C:\\", id);
    ASSERT_TRUE(write_all(peer.get(), requests));
    // About 100 replies a second, one frame at a time: far more than 64 KiB
    // waits for it all along, each byte taken soon after the one before.
    size_t taken = 0;
    for (int reply = 0; reply < 400; ++reply) {
        std::string length, body;
        ASSERT_TRUE(read_exactly(peer.get(), 4, length)) << "dropped after " << reply << " replies\n" << running.log();
        uint32_t size = 0;
        std::memcpy(&size, length.data(), sizeof(size));
        ASSERT_TRUE(read_exactly(peer.get(), size, body)) << "dropped after " << reply << " replies";
        taken += 4 + size;
        ::Sleep(10);  // the reader's pace, not a wait for the agent
    }
    // Then it takes nothing more: dropped, with what it took.
    ASSERT_TRUE(wait_for_record(running, "does not read: took no byte within 2000 ms (")) << running.log();
    const std::string log = running.log();
    std::smatch said;
    ASSERT_TRUE(std::regex_search(log, said, std::regex(R"(took no byte within 2000 ms \((\d+) bytes taken in all)")))
        << log;
    EXPECT_GE(std::stoull(said[1].str()), taken);
    EXPECT_EQ(normal_request(), 0u);
    EXPECT_EQ(running.stop(), 0u);
}

// Plays the agent on its pipe in this process, which the client accepts as
// the agent while the setting names this program.
class stand_in_agent {
public:
    stand_in_agent() : image_(own_image()), named_(L"QZ_QUORIL_AGENT_IMAGE", image_.c_str())
    {
        for (auto& in : instances_)
            in = handle(::CreateNamedPipeW(testbed::utf16(channel_endpoint()).c_str(),
                                           PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 3,
                                           65536, 65536, 0, nullptr));
    }
    bool ready() const { return static_cast<bool>(instances_[2]); }
    // Listens on instance i; the event is set once a client took it.
    HANDLE listen(size_t i)
    {
        events_[i] = handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        io_[i] = OVERLAPPED{};
        io_[i].hEvent = events_[i].get();
        if (!::ConnectNamedPipe(instances_[i].get(), &io_[i]) && ::GetLastError() == ERROR_PIPE_CONNECTED)
            ::SetEvent(events_[i].get());
        return events_[i].get();
    }
    HANDLE pipe(size_t i) const { return instances_[i].get(); }
    ~stand_in_agent()
    {
        for (size_t i = 0; i < 3; ++i)
            if (static_cast<bool>(events_[i])) {
                ::CancelIoEx(instances_[i].get(), &io_[i]);
                DWORD done = 0;
                ::GetOverlappedResult(instances_[i].get(), &io_[i], &done, TRUE);
            }
    }

private:
    static std::wstring own_image()
    {
        wchar_t path[MAX_PATH];
        return std::wstring(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    }
    std::wstring image_;
    environment_setting named_;
    handle instances_[3];
    handle events_[3];
    OVERLAPPED io_[3]{};
};

TEST(AgentProcess, ARequestTheAgentDidNotReadGoesAgainAndOneItReadDoesNot)
{
    stand_in_agent stand_in;
    ASSERT_TRUE(stand_in.ready());
    client_object client;
    ASSERT_TRUE(client.status() == 0);
    uint32_t result = 0;
    const HANDLE taken_first = stand_in.listen(0);
    std::thread asking([&] {
        drive_info answer{};
        result = client.immunizer().GetDriveInfo(L"C:\\", &answer);
    });
    std::string got, request, again;
    ASSERT_EQ(::WaitForSingleObject(taken_first, generous_ms), DWORD{WAIT_OBJECT_0});
    const HANDLE taken_second = stand_in.listen(1);
    EXPECT_TRUE(read_frame(stand_in.pipe(0), got, request));
    // Not read, says the agent: the client must send it again on a new connection.
    EXPECT_TRUE(write_all(stand_in.pipe(0), closing_frame(frame_id(request) - 1)));
    EXPECT_EQ(::WaitForSingleObject(taken_second, generous_ms), DWORD{WAIT_OBJECT_0}) << "not sent again";
    got.clear();
    EXPECT_TRUE(read_frame(stand_in.pipe(1), got, again));
    EXPECT_EQ(frame_kind(again), 1);
    EXPECT_EQ(again.substr(13), request.substr(13)) << "the same request";
    // The old connection owes nothing now: the client hangs it up.
    std::string none, frame;
    EXPECT_FALSE(read_frame(stand_in.pipe(0), none, frame));
    // Read, says the agent, then it answers: that one never goes again.
    const HANDLE taken_third = stand_in.listen(2);
    EXPECT_TRUE(
        write_all(stand_in.pipe(1), closing_frame(frame_id(again)) +
                                        frame_bytes(header(5, channel_name, frame_id(again)) + raw<uint32_t>(0))));
    asking.join();
    EXPECT_NE(result, 0u) << "the agent's unanswered";
    EXPECT_NE(result, uint32_t{ERROR_PIPE_BUSY});
    EXPECT_EQ(::WaitForSingleObject(taken_third, 0), DWORD{WAIT_TIMEOUT}) << "a request the agent read went again";
    EXPECT_FALSE(read_frame(stand_in.pipe(1), got, frame)) << "hung up once answered";
}

TEST(AgentProcess, RequestsSentAtOnceFromManyThreadsReachTheAgentInTheOrderOfTheirIds)
{
    // What the agent says it read is an id: the ones after it go again, so a
    // later id written before an earlier one would leave that one lost.
    stand_in_agent stand_in;
    ASSERT_TRUE(stand_in.ready());
    client_object client;
    ASSERT_TRUE(client.status() == 0);
    const HANDLE taken = stand_in.listen(0);
    constexpr int threads = 8;
    constexpr int each = 60;
    std::vector<std::thread> asking;
    for (int t = 0; t < threads; ++t)
        asking.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                drive_info answer{};
                client.immunizer().GetDriveInfo(L"C:\\", &answer);  // answered with nothing: any outcome will do
            }
        });
    EXPECT_EQ(::WaitForSingleObject(taken, generous_ms), DWORD{WAIT_OBJECT_0});
    std::string got, request;
    uint64_t last = 0;
    int read = 0;
    int out_of_order = 0;
    for (; read < threads * each && read_frame(stand_in.pipe(0), got, request); ++read) {
        const uint64_t id = frame_id(request);
        if (id <= last) ++out_of_order;
        last = std::max(last, id);
        write_all(stand_in.pipe(0), frame_bytes(header(5, channel_name, id) + raw<uint32_t>(0)));
    }
    for (std::thread& one : asking) one.join();
    EXPECT_EQ(read, threads * each);
    EXPECT_EQ(out_of_order, 0) << "of " << read << " requests";
}

TEST(AgentProcess, ThePipesServerMustBeTheAgentOfThisUserOrTheSystem)
{
    using quoril_testbed::server_refusal;
    const std::wstring me = L"S-1-5-21-1-2-3-1000";
    const std::wstring agent = L"C:\\bus\\qzagent.exe";
    const std::vector<std::wstring> agents{agent, L"D:\\set\\agent.exe"};
    constexpr uint32_t denied = ERROR_ACCESS_DENIED;
    // The server's user, this process's user, the server's image, the images
    // the agent may have; empty is unknown.
    const struct {
        const wchar_t* why;
        std::wstring server, own, image;
        std::vector<std::wstring> known;
        uint32_t expected;
    } cases[] = {
        {L"the agent of this user", me, me, agent, agents, 0},
        {L"case does not count", me, me, L"c:\\BUS\\QZAGENT.EXE", agents, 0},
        {L"the named one, as the system", L"S-1-5-18", me, L"D:\\set\\agent.exe", agents, 0},
        {L"another user", L"S-1-5-21-1-2-3-1001", me, agent, agents, denied},
        {L"a service account", L"S-1-5-19", me, agent, agents, denied},
        {L"this user's SID as a prefix", L"S-1-5-21-1-2-3-10000", me, agent, agents, denied},
        {L"the server's user unknown", L"", me, agent, agents, denied},
        {L"this user unknown", me, L"", agent, agents, denied},
        {L"this user unknown, the server the system", L"S-1-5-18", L"", agent, agents, denied},
        {L"neither user known", L"", L"", agent, agents, denied},
        {L"the process unknown", L"", me, L"", agents, denied},
        {L"the name elsewhere", me, me, L"C:\\other\\qzagent.exe", agents, denied},
        {L"the path as a prefix", me, me, L"C:\\bus\\qzagent.exe.bak", agents, denied},
        {L"the image unknown", me, me, L"", agents, denied},
        {L"no agent known", me, me, agent, {}, denied},
        {L"the image unknown, the setting empty", me, me, L"", {L""}, denied},
        {L"an empty setting names nothing", me, me, agent, {L""}, denied},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_refusal(c.server, c.own, c.image, c.known), c.expected) << testbed::utf8(c.why);
}

TEST(AgentProcess, BelowTraceItsLogStillTellsOfThePipeRunningShort)
{
    // Below trace the bus makes no line of its calls for the log, but those of
    // its pipe's state still reach it.
    const environment_setting limit(L"QZ_QUORIL_MOST_PEERS", L"2");
    agent running(L"--log-level info");
    ASSERT_TRUE(running.ready()) << running.out();
    EXPECT_EQ(normal_request(), 0u) << running.log();
    std::vector<handle> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(open_pipe(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED));
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_TRUE(wait_for_record(running, "info message quoril: listening ")) << running.log();
    EXPECT_FALSE(contains(running.log(), "message quoril: request ")) << running.log();
}

}  // namespace
