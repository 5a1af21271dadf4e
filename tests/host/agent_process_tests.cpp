// The agent (qzagent.exe) in its own process, driven over this user's pipe by
// the command-line client (qzusbiz.exe) and by the module's client object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_bus_config.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "host_common.h"
#include "process_harness.h"

namespace {

using namespace qz_host;
using namespace qz_host_tests;

using CreateFn = uint32_t (*)(const wchar_t* name, const qz::interface_id* iid, void** object);
using DestroyFn = void (*)(const wchar_t* name, void* object);

// The module's client object in this process, as qzusbiz uses it.
class client_object {
public:
    client_object() : module_(exe_directory() + L"qzusbizcomm.dll")
    {
        const auto create = module_.find<CreateFn>("QzCreateObject");
        destroy_ = module_.find<DestroyFn>("QzDestroyObject");
        if (!create || !destroy_ || create(L"usb_immunizer_client", &qz::IID_IQzBaseInterface, &object_) != 0) return;
        auto* const base = static_cast<IQzBaseInterface*>(object_);
        plugin_ = static_cast<IServPlugin*>(base->GetInterface(&qz::IID_IServPlugin));
        immunizer_ = static_cast<IUsbImmunizer*>(base->GetInterface(&qz::IID_IUsbImmunizer));
        init_status_ = plugin_ ? plugin_->Init(nullptr) : 1;
    }
    ~client_object()
    {
        if (init_status_ == 0) plugin_->UnInit();
        if (object_) destroy_(L"usb_immunizer_client", object_);
    }
    bool ready() const noexcept { return immunizer_ && init_status_ == 0; }
    IUsbImmunizer& operator*() const noexcept { return *immunizer_; }

private:
    library module_;
    DestroyFn destroy_ = nullptr;
    void* object_ = nullptr;
    IServPlugin* plugin_ = nullptr;
    IUsbImmunizer* immunizer_ = nullptr;
    uint32_t init_status_ = 1;
};

// Another program on the channel, in this process: sends requests of its own
// making and sees the posts, reaching the agent as any program would.
class bus_peer {
public:
    bus_peer() : library_(exe_directory() + L"quoril.dll")
    {
        const auto create = library_.find<CreateFn>("QzCreateObject");
        destroy_ = library_.find<DestroyFn>("QzDestroyObject");
        if (!create || !destroy_ || create(L"quoril", &qz::IID_IQzBaseInterface, &object_) != 0) return;
        bus_ = static_cast<quoril::iquoril*>(static_cast<IQzBaseInterface*>(object_)->GetInterface(&quoril::IID_iquoril));
        if (!bus_ || !bus_->configure("host_tests", &config_)) return;
        IQzBaseInterface* const found = bus_->get_bus("host_tests");
        auto* const bus = found ? static_cast<quoril::ibus*>(found->GetInterface(&quoril::IID_ibus)) : nullptr;
        endpoint_ = bus ? bus->get_endpoint() : nullptr;
        channel_ = endpoint_ ? endpoint_->get_channel(channel_name) : nullptr;
    }
    ~bus_peer()
    {
        if (subscription_) channel_->unsubscribe(subscription_);
        if (bus_) bus_->unconfigure("host_tests");
        if (object_) destroy_(L"quoril", object_);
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
    uint32_t send(Fill fill, quoril::imessage*& reply)
    {
        quoril::imessage* const request = endpoint_->create_message(0);
        if (!request) return ERROR_OUTOFMEMORY;
        fill(request);
        request->commit();
        reply = nullptr;
        const uint32_t status = channel_->send(request, &reply, generous_ms);
        request->release();
        if (status != 0 && reply) {
            reply->release();
            reply = nullptr;
        }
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

    library library_;
    DestroyFn destroy_ = nullptr;
    void* object_ = nullptr;
    quoril::iquoril* bus_ = nullptr;
    agent_bus_config config_;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
    quoril::isubscription* subscription_ = nullptr;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string method_;
    std::wstring path_;
};


// C:\ of the test prefix carries the immunization only while a case needs it.
void remove_immunization()
{
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
}

// The agent's pipe, waiting while all its instances are taken.
handle open_pipe(DWORD access, DWORD flags)
{
    const std::wstring pipe = widen(channel_endpoint());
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
        const cli_result immunized = qzusbiz(L"immunize --force C:\\");
        EXPECT_EQ(immunized.code, 0u) << immunized.err;
        std::string method;
        std::wstring path;
        ASSERT_TRUE(watcher.wait(method, path));
        EXPECT_EQ(method, "drive_immunized");
        EXPECT_EQ(path, L"C:\\");
    }

    {
        client_object client;
        ASSERT_TRUE(client.ready());
        drive_info answer{true, false};
        EXPECT_EQ((*client).GetDriveInfo(L"C:\\", &answer), 0u);
        EXPECT_FALSE(answer.removable);
        EXPECT_TRUE(answer.immunized);
        EXPECT_EQ((*client).ImmunizeDrive(L"C:"), uint32_t{ERROR_INVALID_PARAMETER}) << "the path goes unchanged";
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
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = narrow(text);
    ::LocalFree(text);
    EXPECT_EQ(sddl, "D:P(A;;GA;;;" + user_sid() + ")(A;;GA;;;SY)");
}

TEST(AgentProcess, RefusesAPipeThatAnotherProcessServes)
{
    // A squatter that took the endpoint first: the agent must not share it.
    const handle squatter(::CreateNamedPipeW(widen(channel_endpoint()).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                                             nullptr));
    ASSERT_TRUE(squatter);
    agent refused;
    EXPECT_FALSE(refused.ready());
    EXPECT_EQ(refused.exit_code(), uint32_t{ERROR_PIPE_BUSY});
    EXPECT_TRUE(contains(refused.log(), "serve refused")) << refused.log();
}

TEST(AgentProcess, WithoutTheAgentARequestFailsAtOnce)
{
    client_object client;
    ASSERT_TRUE(client.ready());
    drive_info answer{};
    EXPECT_EQ((*client).GetDriveInfo(L"C:\\", &answer), not_sent);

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
    ASSERT_TRUE(client.ready());
    const handle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<uint32_t> result{0};
    std::thread request([&] {
        drive_info answer{};
        result = (*client).GetDriveInfo(L"C:\\", &answer);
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
    quoril::imessage* reply = nullptr;
    ASSERT_EQ(peer.send(request("integer", "wstring"), reply), 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->has_key("error", quoril::value_type::integer));
    EXPECT_FALSE(reply->has_key("error", quoril::value_type::string));
    EXPECT_EQ(reply->get_integer("error"), 0);
    EXPECT_TRUE(reply->has_key("removable", quoril::value_type::integer));
    reply->release();

    // The agent sees a text "version" or a narrow "path" as they are, and drops the request.
    EXPECT_EQ(peer.send(request("string", "wstring"), reply), uint32_t{ERROR_TIMEOUT});
    EXPECT_EQ(peer.send(request("integer", "string"), reply), uint32_t{ERROR_TIMEOUT});
    EXPECT_EQ(reply, nullptr);

    // A wide path beyond ASCII is carried as a wide text: the service answers it.
    ASSERT_EQ(peer.send([](quoril::imessage* m) {
                  m->set_string("method", "get_drive_info");
                  m->set_integer("version", 1);
                  m->set_wstring("path", L"\u00C9\u4E2D:\\");
              }, reply), 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->get_integer("error"), ERROR_INVALID_PARAMETER) << "not a drive root";
    reply->release();
    EXPECT_EQ(running.stop(), 0u);
    const std::string log = running.log();
    EXPECT_TRUE(contains(log, "message version mismatch!"));
}

TEST(AgentProcess, StopsWhileRequestsAreInFlight)
{
    agent running;
    ASSERT_TRUE(running.ready());
    client_object client;
    ASSERT_TRUE(client.ready());
    constexpr int threads = 4;
    std::atomic<int> answered{0}, unexpected{0};
    const handle under_way(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&] {
            for (;;) {
                drive_info answer{};
                const uint32_t result = (*client).GetDriveInfo(L"C:\\", &answer);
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

// A frame as the transport lays it out (length, then body), built by hand.
std::string frame_bytes(const std::string& body)
{
    std::string bytes(4, '\0');
    const uint32_t size = static_cast<uint32_t>(body.size());
    std::memcpy(bytes.data(), &size, 4);
    return bytes + body;
}
template <class T>
std::string raw(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}
std::string name(const std::string& text) { return raw<uint16_t>(static_cast<uint16_t>(text.size())) + text; }
std::string header(uint8_t kind, const std::string& channel = channel_name)
{
    return raw<uint8_t>(kind) + raw<uint64_t>(7) + name(channel);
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
        {"text longer than the frame", frame_bytes(one_integer.substr(0, one_integer.size()) + raw<uint8_t>(2) +
                                                   raw<uint32_t>(1000) + "ab")},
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
    ASSERT_TRUE(client.ready());
    drive_info answer{true, true};
    EXPECT_EQ((*client).GetDriveInfo(L"C:\\", &answer), 0u) << "still serving";
    EXPECT_FALSE(answer.removable);
    EXPECT_EQ(running.stop(), 0u);
    EXPECT_TRUE(contains(running.log(), "malformed frame: bad type tag 7"));
}

}  // namespace
