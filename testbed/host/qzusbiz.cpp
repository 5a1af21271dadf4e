// qzusbiz.exe: the command-line client of the testbed's host. Drive requests
// go through the module's client object, the auto-run requests straight onto
// the drive-action channel as another program on it would send them, and
// "watch" prints the channel's posts. The exit code is 0 or the failure's code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "agent_bus_config.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "host_common.h"

namespace {

using namespace qz_host;

using CreateFn = uint32_t (*)(const wchar_t* name, const qz::interface_id* iid, void** object);
using DestroyFn = void (*)(const wchar_t* name, void* object);

// Stands in for whatever non-zero status a channel send gave, and for a missing agent pipe in
// watch. fail() recognises it and adds the advice to start the agent.
constexpr uint32_t not_sent = 1236;
// The send succeeded but there is no reply, or the reply lacks an integer "error" or, when autorun
// asks for the state, an integer "enabled".
constexpr uint32_t incomplete_reply = 595;
constexpr uint32_t reply_timeout_ms = 5000;
constexpr const char* application_name = "qzusbiz";

const char* const usage_text =
    "usage: qzusbiz COMMAND [ARGS]\n"
    "Asks the agent (qzagent.exe, started beforehand) about drives over the drive-action channel.\n"
    "  info DRIVE        whether DRIVE (e.g. E:\\) is removable and immunized\n"
    "  immunize DRIVE    immunizes DRIVE against auto-run files\n"
    "  autorun           whether the Windows auto-run feature is enabled\n"
    "  disable-autorun   asks the agent to disable the auto-run feature\n"
    "  watch [--count N] [--timeout SECONDS]\n"
    "                    prints the channel's posts as they arrive (until Ctrl+C,\n"
    "                    N posts or SECONDS)\n"
    "  bench [--requests N] [--threads T] [--drive DRIVE]\n"
    "                    sends N drive-info requests (default 1000) on T threads\n"
    "                    (default 4) and prints throughput and latencies\n"
    "  --help            this text\n"
    "Exit code: 0 on success, otherwise the Windows error code of the failure.\n";

// Flushes after each text, since stdout into a pipe or file is buffered and the posts printed by
// watch would otherwise show up late.
void out(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The failure in words, with what to do about it; returns the code.
int fail(const std::string& what, uint32_t code)
{
    std::string text = "qzusbiz: " + what + " failed: error " + std::to_string(code) + ": " + windows_text(code) + "\n";
    // The order of these tests matters: disable-autorun must be matched before the general
    // ERROR_INVALID_PARAMETER branch, which talks about a drive path. The match is on the exact
    // text of what, so a label with a suffix such as " (bus set-up)" does not take that branch.
    if (code == not_sent)
        text += "qzusbiz: the agent is not running for this user; start it with \"qzagent\" (or run ./run demo)\n";
    else if (code == ERROR_INVALID_PARAMETER && what == "disable-autorun")
        text += "qzusbiz: the agent's module client does not disable the auto-run feature (it answers 87 to every "
                "such request); change the NoDriveTypeAutoRun policy instead\n";
    else if (code == ERROR_INVALID_PARAMETER)
        text += "qzusbiz: the agent's module service refused the path; give a drive root such as E:\\\n";
    else if (code == ERROR_INVALID_DRIVE)
        text += "qzusbiz: no such drive here; give a drive that exists, such as C:\\\n";
    else if (code == ERROR_MOD_NOT_FOUND)
        text += "qzusbiz: qzusbizcomm.dll and the testbed libraries must be beside qzusbiz.exe (./run build)\n";
    std::fputs(text.c_str(), stderr);
    return static_cast<int>(code);
}

// "e:" and "E:" are taken as the drive root "E:\"; any other path goes as given.
std::wstring drive_argument(std::wstring path)
{
    // The two tests run in sequence: "e:" has two characters and becomes "e:\", which then passes
    // the three-character test and has its letter raised. "e:\dir" passes neither and is left
    // alone.
    if (path.size() == 2 && std::iswalpha(path[0]) && path[1] == L':') path += L'\\';
    if (path.size() == 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\')
        path[0] = static_cast<wchar_t>(std::towupper(path[0]));
    return path;
}

// Lets a wrong letter fail here, before a client is created or the agent is asked. It judges
// three-character roots and answers false for other paths, leaving those to the service, so the
// path should have been through drive_argument first: a bare "Q:" would not be looked up.
bool is_missing_drive(const std::wstring& path)
{
    return path.size() == 3 && path[1] == L':' && path[2] == L'\\' && ::GetDriveTypeW(path.c_str()) == DRIVE_NO_ROOT_DIR;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// The module's "usb_immunizer_client": created, Init, used, UnInit, destroyed.
class immunizer_client {
public:
    // Each step relies on the one before, so the first failure ends the set-up with its code in
    // status_. Callers must see status() return 0 before they use immunizer().
    immunizer_client() : module_(exe_directory() + L"qzusbizcomm.dll")
    {
        const auto create = module_.find<CreateFn>("QzCreateObject");
        destroy_ = module_.find<DestroyFn>("QzDestroyObject");
        if (!create || !destroy_) {
            status_ = ERROR_MOD_NOT_FOUND;
            return;
        }
        status_ = create(L"usb_immunizer_client", &qz::IID_IQzBaseInterface, &object_);
        if (status_ != 0 || !object_) {
            // A create that returns 0 without an object must not pass for success, so it is given
            // a code of its own. Clearing object_ keeps the destructor from destroying anything
            // after a failed create.
            status_ = status_ ? status_ : ERROR_NOT_FOUND;
            object_ = nullptr;
            return;
        }
        auto* const base = static_cast<IQzBaseInterface*>(object_);
        plugin_ = static_cast<IServPlugin*>(base->GetInterface(&qz::IID_IServPlugin));
        immunizer_ = static_cast<IUsbImmunizer*>(base->GetInterface(&qz::IID_IUsbImmunizer));
        if (!plugin_ || !immunizer_) {
            // object_ stays set here, so the destructor destroys it, but skips UnInit because Init
            // has not run.
            status_ = ERROR_NOT_FOUND;
            return;
        }
        status_ = plugin_->Init(nullptr);
        initialised_ = status_ == 0;
    }
    ~immunizer_client()
    {
        if (initialised_) plugin_->UnInit();
        if (object_) destroy_(L"usb_immunizer_client", object_);
    }
    immunizer_client(const immunizer_client&) = delete;
    immunizer_client& operator=(const immunizer_client&) = delete;

    // 0 once Init succeeded.
    uint32_t status() const noexcept { return status_; }
    // Valid once status() is 0; after an earlier failure the pointer may be null.
    IUsbImmunizer& immunizer() const noexcept { return *immunizer_; }

private:
    library module_;
    DestroyFn destroy_ = nullptr;
    void* object_ = nullptr;
    IServPlugin* plugin_ = nullptr;
    IUsbImmunizer* immunizer_ = nullptr;
    uint32_t status_ = 0;
    bool initialised_ = false;
};

// Returns the process's exit code. The label carries the path, and " (client Init)" when the
// set-up failed, so the message tells a client that did not start from a request that was refused.
int info(const std::wstring& path)
{
    const std::string what = "info " + narrow(path);
    if (is_missing_drive(path)) return fail(what, ERROR_INVALID_DRIVE);
    const immunizer_client client;
    if (client.status() != 0) return fail(what + " (client Init)", client.status());
    drive_info answer{};
    if (const uint32_t result = client.immunizer().GetDriveInfo(path.c_str(), &answer); result != 0)
        return fail(what, result);
    out(narrow(path) + "  removable: " + yes_no(answer.removable) + "  immunized: " + yes_no(answer.immunized) + "\n");
    return 0;
}

// Goes through the same stages as info; the success line is printed after the service returned 0
// for the request itself.
int immunize(const std::wstring& path)
{
    const std::string what = "immunize " + narrow(path);
    if (is_missing_drive(path)) return fail(what, ERROR_INVALID_DRIVE);
    const immunizer_client client;
    if (client.status() != 0) return fail(what + " (client Init)", client.status());
    if (const uint32_t result = client.immunizer().ImmunizeDrive(path.c_str()); result != 0) return fail(what, result);
    out(narrow(path) + "  immunized\n");
    return 0;
}

// This program's own application on the bus, reaching the agent's channel.
class channel_peer {
public:
    // Walks from the library to the bus, its endpoint and the channel, each obtained from the one
    // before. A failure anywhere leaves channel_ null, which is the one sign the callers get, so
    // they test channel() before anything else.
    channel_peer() : library_(exe_directory() + L"quoril.dll")
    {
        const auto create = library_.find<CreateFn>("QzCreateObject");
        destroy_ = library_.find<DestroyFn>("QzDestroyObject");
        if (!create || !destroy_ || create(L"quoril", &qz::IID_IQzBaseInterface, &object_) != 0 || !object_) {
            object_ = nullptr;
            return;
        }
        bus_library_ = static_cast<quoril::iquoril*>(static_cast<IQzBaseInterface*>(object_)->GetInterface(&quoril::IID_iquoril));
        // Here 0 means failure, the reverse of create. Returning before configured_ is set keeps
        // the destructor from unconfiguring an application that was not set up.
        if (!bus_library_ || bus_library_->configure(application_name, &config_) == 0) return;
        configured_ = true;
        IQzBaseInterface* const bus_object = bus_library_->get_bus(application_name);
        auto* const bus = bus_object ? static_cast<quoril::ibus*>(bus_object->GetInterface(&quoril::IID_ibus)) : nullptr;
        endpoint_ = bus ? bus->get_endpoint() : nullptr;
        channel_ = endpoint_ ? endpoint_->get_channel(channel_name) : nullptr;
    }
    ~channel_peer()
    {
        // The order is the reverse of the set-up: unconfigure is a call on the object that
        // destroy_ then ends. The quiesce export is looked up last, while library_ is still held,
        // and is skipped when the library does not have it.
        if (configured_) bus_library_->unconfigure(application_name);
        if (object_) destroy_(L"quoril", object_);
        // The delivery threads of the posts end before the process does.
        if (const auto quiesce = library_.find<void (*)()>("QuorilTestbedQuiesce")) quiesce();
    }
    channel_peer(const channel_peer&) = delete;
    channel_peer& operator=(const channel_peer&) = delete;

    quoril::ichannel* channel() const noexcept { return channel_; }

    // A request with the envelope; the reply, or null with the status.
    quoril::imessage* send(const char* method, uint32_t& status) const
    {
        // endpoint_ needs no test of its own: channel_ was obtained from it, so a caller that
        // found channel() non-null has an endpoint too.
        quoril::imessage* const request = endpoint_->create_message(0);
        if (!request) {
            status = ERROR_OUTOFMEMORY;
            return nullptr;
        }
        request->set_string("module", "usb_immunizer");
        request->set_string("method", method);
        request->set_integer("version", 1);
        request->commit();
        // The two releases after the send balance this reference and the one from create_message,
        // and both come after send has returned.
        request->add_ref();
        quoril::imessage* reply = nullptr;
        status = channel_->send(request, &reply, reply_timeout_ms);
        request->release();
        request->release();
        // A reply is handed out with status 0 alone, so a caller has nothing to release after a
        // failed send. Otherwise the reply is the caller's to release.
        if (status != 0 && reply) {
            reply->release();
            reply = nullptr;
        }
        return reply;
    }

private:
    library library_;
    DestroyFn destroy_ = nullptr;
    void* object_ = nullptr;
    quoril::iquoril* bus_library_ = nullptr;
    agent_bus_config config_;
    bool configured_ = false;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
};

// The reply's "error", or the code of a request that got no usable reply.
uint32_t reply_result(uint32_t status, quoril::imessage* reply)
{
    // The status of the send is judged before the reply's content. A non-zero status gives 1236
    // whatever it was; status 0 with no reply gives 595; status 0 with a reply whose "error" is 87
    // gives 87.
    if (status != 0) return not_sent;
    if (!reply || !reply->has_key("error", quoril::value_type::integer)) return incomplete_reply;
    return static_cast<uint32_t>(reply->get_integer("error"));
}

// Serves both auto-run commands, which differ in the method sent and in whether the reply has to
// say "enabled".
int autorun(bool disable)
{
    const std::string what = disable ? "disable-autorun" : "autorun";
    const channel_peer peer;
    if (!peer.channel()) return fail(what + " (bus set-up)", ERROR_MOD_NOT_FOUND);
    uint32_t status = 0;
    quoril::imessage* const reply = peer.send(disable ? "disable_autorun_feature" : "get_autorun_feature_info", status);
    uint32_t result = reply_result(status, reply);
    bool enabled = false;
    if (result == 0 && !disable) {
        // Without this check a reply that reports no error but leaves the state out would be
        // printed as "disabled".
        if (reply->has_key("enabled", quoril::value_type::integer)) enabled = reply->get_integer("enabled") != 0;
        else result = incomplete_reply;
    }
    // Released after the last read and before both returns, so neither the failure path nor the
    // success path keeps it.
    if (reply) reply->release();
    if (result != 0) return fail(what, result);
    out(disable ? "autorun: disabled\n" : std::string("autorun: ") + (enabled ? "enabled" : "disabled") + "\n");
    return 0;
}

// Shared by watch, the post handler and the console handler, the latter two running on other
// threads. The counter is atomic because several posts may be delivered at once.
std::atomic<int> posts_seen{0};
HANDLE watch_done = nullptr;
int watch_count = 0;

void on_post(quoril::imessage* message, void*) noexcept
{
    // The function is noexcept, so an exception from building the line would end the program. A
    // post that could not be printed still counts below.
    try {
        std::string line = "post";
        if (message->has_key("method", quoril::value_type::string)) line += std::string(" ") + message->get_string("method");
        if (message->has_key("path", quoril::value_type::wstring)) line += "  path: " + narrow(message->get_wstring("path"));
        out(line + "\n");
    } catch (...) {
    }
    // With --count 3 the third post sets the event. A count of 0 means no limit: the counter is
    // raised before it is compared, so the first value tested is 1.
    if (++posts_seen == watch_count && watch_done) ::SetEvent(watch_done);
}

// Runs on a thread of the system's. Returning TRUE on Ctrl+C keeps the default handler from ending
// the process, so watch can leave its loop, unsubscribe and take the bus down.
BOOL WINAPI on_console_signal(DWORD) noexcept
{
    if (watch_done) ::SetEvent(watch_done);
    return TRUE;
}

// A pipe whose instances are all busy also makes the wait fail, but with another error, so
// ERROR_FILE_NOT_FOUND alone is read as no agent. The wait of 1 ms keeps the probe short.
bool agent_listening()
{
    const std::wstring pipe = widen(channel_endpoint());
    return ::WaitNamedPipeW(pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// A count or timeout of 0 means no limit. The agent is looked for before the bus is set up, so
// that its absence is reported with the advice to start it.
int watch(int count, int timeout_s)
{
    if (!agent_listening()) return fail("watch", not_sent);
    const channel_peer peer;
    if (!peer.channel()) return fail("watch (bus set-up)", ERROR_MOD_NOT_FOUND);
    const handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Both globals are filled in before the console handler and the subscription exist, because
    // either may use them from another thread as soon as it is registered.
    watch_done = done.get();
    watch_count = count;
    ::SetConsoleCtrlHandler(&on_console_signal, TRUE);
    quoril::isubscription* const subscription = peer.channel()->subscribe();
    if (!subscription || subscription->set_handler(&on_post, nullptr, 0) != 0)
        return fail("watch (subscribe)", ERROR_NOT_FOUND);
    out(std::string("watching ") + channel_name + " (Ctrl+C to stop)\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int result = 0;
    for (;;) {
        // Waits in slices of a second, since neither the agent's end nor the timeout sets the
        // event. A timeout is therefore noticed up to about a second late. The event is tested
        // first, so a count reached in the last slice still ends as success.
        if (::WaitForSingleObject(done.get(), 1000) == WAIT_OBJECT_0) break;
        if (!agent_listening()) {
            out("the agent stopped\n");
            break;
        }
        if (timeout_s > 0 && std::chrono::steady_clock::now() >= until) {
            // Running out of time is a failure when a number of posts was asked for: "--count 3
            // --timeout 10" with two posts exits with WAIT_TIMEOUT, while "--timeout 10" alone
            // exits with 0.
            if (count > 0) result = fail("watch (no post within " + std::to_string(timeout_s) + " s)", WAIT_TIMEOUT);
            break;
        }
    }
    peer.channel()->unsubscribe(subscription);
    watch_done = nullptr;
    return result;
}

int bench(int requests, int threads, const std::wstring& path)
{
    // At least one request is needed because the percentiles and the maximum are read from a list
    // that must not be empty.
    if (requests < 1 || threads < 1 || threads > 64) {
        std::fputs("qzusbiz: bench needs --requests >= 1 and --threads between 1 and 64\n", stderr);
        return ERROR_INVALID_PARAMETER;
    }
    // One client serves all the threads, and its creation and Init happen before the clock starts,
    // so they are not part of the measurement.
    const immunizer_client client;
    if (client.status() != 0) return fail("bench (client Init)", client.status());
    // Each thread appends to its own vector, so no lock adds to the times, and the outer vector
    // keeps its size while they run.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    std::atomic<uint32_t> first_failure{0};
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // Spreads the remainder over the first threads: 10 requests on 4 threads make shares
            // of 3, 3, 2 and 2. With fewer requests than threads, some shares are 0.
            const int share = requests / threads + (t < requests % threads ? 1 : 0);
            // t and share are copied because they change with the loop; the rest is taken by
            // reference and outlives the workers, which are joined below.
            workers.emplace_back([&, t, share] {
                auto& mine = latencies[static_cast<size_t>(t)];
                mine.reserve(static_cast<size_t>(share));
                for (int i = 0; i < share; ++i) {
                    drive_info answer{};
                    const auto begin = std::chrono::steady_clock::now();
                    const uint32_t result = client.immunizer().GetDriveInfo(path.c_str(), &answer);
                    const auto end = std::chrono::steady_clock::now();
                    // Failed requests are timed and kept as well, so the percentiles and the rate
                    // cover both outcomes.
                    mine.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
                    if (result != 0) {
                        ++failures;
                        uint32_t none = 0;
                        // Swaps while the stored code is still 0, so the first failure to get here
                        // stays and becomes the exit code.
                        first_failure.compare_exchange_strong(none, result);
                    }
                }
            });
        }
        for (auto& worker : workers) worker.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double fraction) {
        // Picks from the sorted list by position: with 4 samples, 0.50 gives index 2, the third
        // smallest. The min keeps a fraction of 1 inside the list.
        return all[std::min(all.size() - 1, static_cast<size_t>(fraction * static_cast<double>(all.size())))];
    };
    char line[256];
    std::snprintf(line, sizeof(line),
                  "bench: %d requests on %d threads in %.2f s: %.0f requests/s  p50 %.2f ms  p99 %.2f ms  max %.2f ms  "
                  "failures %d\n",
                  requests, threads, seconds, static_cast<double>(requests) / seconds, at(0.50), at(0.99), all.back(),
                  failures.load());
    out(line);
    return first_failure ? fail("bench", first_failure) : 0;
}

// The value after a flag, as a number; -1 when it is not one.
int number(const std::wstring& text)
{
    // stoi throws when there are no digits or the value does not fit an int. It stops quietly at
    // the first other character, so "10x" is caught by comparing used with the length. A negative
    // number comes back as it is, and the caller refuses anything below 0.
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        return used == text.size() ? value : -1;
    } catch (...) {
        return -1;
    }
}

// Writes to stderr, so that output meant for another program stays free of it; the help command
// prints the same text to stdout and returns 0.
int bad_usage(const std::string& why)
{
    std::fprintf(stderr, "qzusbiz: %s\n%s", why.c_str(), usage_text);
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) return bad_usage("no command given");
    const std::wstring command = argv[1];
    // The range is valid because argc is at least 2 here; with no further arguments it is empty.
    std::vector<std::wstring> args(argv + 2, argv + argc);
    if (command == L"--help" || command == L"-h" || command == L"help") {
        out(usage_text);
        return 0;
    }
    if (command == L"info" || command == L"immunize") {
        if (args.size() != 1) return bad_usage(narrow(command) + " takes one drive, e.g. E:\\");
        const std::wstring path = drive_argument(args[0]);
        return command == L"info" ? info(path) : immunize(path);
    }
    if (command == L"autorun" || command == L"disable-autorun") {
        if (!args.empty()) return bad_usage(narrow(command) + " takes no arguments");
        return autorun(command == L"disable-autorun");
    }
    if (command == L"watch" || command == L"bench") {
        int count = 0, timeout_s = 0, requests = 1000, threads = 4;
        std::wstring drive = L"C:\\";
        for (size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            // Refers to the element, not to the index, so it still names the flag after ++i has
            // moved on to the value.
            const std::wstring& flag = args[i];
            int* target = nullptr;
            if (command == L"watch" && flag == L"--count") target = &count;
            else if (command == L"watch" && flag == L"--timeout") target = &timeout_s;
            else if (command == L"bench" && flag == L"--requests") target = &requests;
            else if (command == L"bench" && flag == L"--threads") target = &threads;
            else if (command == L"bench" && flag == L"--drive" && has_value) {
                // --drive takes text, so it is handled apart from the numeric flags. Without a
                // value it falls through to the unknown-argument error.
                drive = drive_argument(args[++i]);
                continue;
            } else return bad_usage("unknown argument " + narrow(flag));
            // For "--count 3", target points at count, ++i moves to "3" and the loop's own step
            // goes past it. A 0 is let through: watch reads it as no limit, and bench refuses it
            // itself.
            if (!has_value || (*target = number(args[++i])) < 0) return bad_usage(narrow(flag) + " needs a number");
        }
        return command == L"watch" ? watch(count, timeout_s) : bench(requests, threads, drive);
    }
    return bad_usage("unknown command " + narrow(command));
}
