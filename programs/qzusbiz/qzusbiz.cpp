// qzusbiz.exe: the command-line client of the testbed's host. Drive requests
// go through the module's client object, the auto-run and status requests
// straight onto the drive-action channel as another program on it would send
// them, and "watch" prints the channel's posts. The exit code is 0 or the
// Windows error code of the failure.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_application.h"
#include "command_line.h"
#include "host_common.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/result_codes.h"

namespace {

using namespace qz_host;
using json = nlohmann::json;

// The client object's own codes; any other comes from the agent's reply.
using qz::result::bus_unavailable;
using qz::result::not_creatable;
using qz::result::not_sent;
using qz::result::reply_incomplete;
// The client program's own refusal of a drive that is not removable.
constexpr uint32_t needs_force = ERROR_REQUEST_REFUSED;
constexpr uint32_t reply_timeout_ms = 5000;
constexpr const char* application_name = "qzusbiz";

// False once stdout is closed (the reader of a pipe went away).
bool out(const std::string& text)
{
    const bool written = std::fputs(text.c_str(), stdout) >= 0;
    return std::fflush(stdout) == 0 && written;
}

void err(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// --json: off, or one object per answer in the short or the pretty form.
enum class json_form { off, short_form, pretty };

json_form json_form_of(const std::string& option)
{
    if (option.empty()) return json_form::off;
    // A bare --json arrives as "true".
    return option == "pretty" ? json_form::pretty : json_form::short_form;
}

// With --json, every outcome is one JSON document on stdout: the command's
// keys (null where unknown) and "error", null on success, otherwise
// {"code", "name", "message", "hint"}. The final document ends the output:
// whatever would come after it (a worker's answer after a cancel) is dropped.
class json_answers {
public:
    void start(json_form form, json shape)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        form_ = form;
        document_ = std::move(shape);
        document_["error"] = nullptr;
    }
    bool on() const noexcept { return form_ != json_form::off; }

    // Known keys of the document, printed with the next one.
    void fill(const json& fields)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        document_.update(fields);
    }

    // The document with FIELDS; false when stdout is closed. A watch's posts
    // are documents that are not final.
    bool print(const json& fields = json::object(), bool final = true)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (finished_) return true;
        finished_ = final;
        json document = document_;
        document.update(fields);
        return out(document.dump(form_ == json_form::pretty ? 2 : -1, ' ', false, json::error_handler_t::replace) +
                   "\n");
    }

    // Whether stdout is still read, told by one space: the whitespace a JSON
    // document may start with. A pipe's closed reader shows only to a write.
    bool probe()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return finished_ || out(" ");
    }

    void print_error(uint32_t code, const std::string& message, const std::string& hint)
    {
        json error{{"code", code}, {"name", nullptr}, {"message", message}, {"hint", nullptr}};
        if (const char* const name = code_name(code)) error["name"] = name;
        if (!hint.empty()) error["hint"] = hint;
        json nulls = json::object();
        {
            const std::lock_guard<std::mutex> hold(lock_);
            // A watch's error document: its posts' keys without a post.
            if (posts_) nulls = *posts_;
        }
        nulls["error"] = std::move(error);
        print(nulls);
    }

    // The documents are posts: the failure's document has these keys null.
    void posts(json shape)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        posts_ = std::move(shape);
    }

private:
    // The codes this program exits with, by their Windows names.
    static const char* code_name(uint32_t code) noexcept
    {
        switch (code) {
        case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
        case ERROR_INVALID_DATA: return "ERROR_INVALID_DATA";
        case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
        case ERROR_OUTOFMEMORY: return "ERROR_OUTOFMEMORY";
        case ERROR_INVALID_DRIVE: return "ERROR_INVALID_DRIVE";
        case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
        case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
        case ERROR_BROKEN_PIPE: return "ERROR_BROKEN_PIPE";
        case ERROR_PIPE_BUSY: return "ERROR_PIPE_BUSY";
        case ERROR_MOD_NOT_FOUND: return "ERROR_MOD_NOT_FOUND";
        case ERROR_ALREADY_EXISTS: return "ERROR_ALREADY_EXISTS";
        case ERROR_NOT_FOUND: return "ERROR_NOT_FOUND";
        case ERROR_CONNECTION_UNAVAIL: return "ERROR_CONNECTION_UNAVAIL";
        case ERROR_CANCELLED: return "ERROR_CANCELLED";
        case ERROR_CONNECTION_ABORTED: return "ERROR_CONNECTION_ABORTED";
        case ERROR_INTERNAL_ERROR: return "ERROR_INTERNAL_ERROR";
        case ERROR_TIMEOUT: return "ERROR_TIMEOUT";
        case ERROR_REQUEST_REFUSED: return "ERROR_REQUEST_REFUSED";
        default: return nullptr;
        }
    }

    std::mutex lock_;
    json_form form_ = json_form::off;
    json document_ = json::object();
    std::optional<json> posts_;
    bool finished_ = false;
};

json_answers answers;

// A failure said on stderr (WHAT, then what to do, when there is a hint) and,
// with --json, as the run's document; returns the code.
int report(uint32_t code, const std::string& what, const std::string& hint = std::string())
{
    err("qzusbiz: " + what + "\n" + (hint.empty() ? std::string() : "qzusbiz: " + hint + "\n"));
    if (answers.on()) answers.print_error(code, what, hint);
    return static_cast<int>(code);
}

// The failure in words, with what to do about it; returns the code.
//   what: the command as given ("info E:\"); answered: the code is the agent's own.
int fail(const std::string& what, uint32_t code, bool answered = false)
{
    const char* const outcome = code == ERROR_CANCELLED ? " cancelled: error "
                                : answered              ? ": the agent answered error "
                                                        : " failed: error ";
    const std::string text = what + outcome + std::to_string(code) + ": " + windows_text(code);
    const bool changes = what.rfind("immunize", 0) == 0 || what.rfind("disable-autorun", 0) == 0;
    std::string hint;
    if (code == not_sent)
        hint = "the agent is not running for this user; start it with \"qzagent\" (or run ./run demo)";
    else if (code == ERROR_TIMEOUT && what.rfind("watch", 0) != 0)
        hint = "the agent runs but gave no answer within " + std::to_string(reply_timeout_ms / 1000) +
               " s; its log says why (\"qzusbiz status\" names the file)";
    else if (code == ERROR_BROKEN_PIPE) hint = "the agent stopped";
    else if (code == ERROR_PIPE_BUSY) hint = "agent busy: it has no room for this program now; try again in a moment";
    else if (code == ERROR_CANCELLED && changes) hint = "the agent may still carry out the request it was sent";
    else if (code == ERROR_INVALID_PARAMETER && what == "disable-autorun")
        hint = "the agent's module client does not disable the auto-run feature (it answers 87 to every such "
               "request); change the NoDriveTypeAutoRun policy instead";
    else if (code == ERROR_INVALID_PARAMETER && answered)
        hint = "the agent's module service refused the path; give a drive root such as E:\\";
    else if (code == ERROR_ALREADY_EXISTS && answered && what.rfind("immunize", 0) == 0)
        hint = "the drive's root holds a file named autorun.inf, left as it is; look at what it holds, then remove "
               "or rename it and immunize the drive again";
    else if (code == ERROR_INVALID_DRIVE) hint = "no such drive here; give a drive that exists, such as C:\\";
    else if (code == ERROR_MOD_NOT_FOUND)
        hint = "qzusbizcomm.dll and the testbed libraries must be beside qzusbiz.exe (./run build)";
    return report(code, text, hint);
}

// The bus's last refusal to carry a request (busy agent, or a pipe that is
// not the agent's), with its words; 0 when there was none.
uint32_t transport_refusal(std::string& words)
{
    const HMODULE bus = ::GetModuleHandleW(L"quoril.dll");
    const auto last = bus ? reinterpret_cast<uint32_t (*)(void (*)(const char*, void*), void*)>(
                                reinterpret_cast<void*>(::GetProcAddress(bus, "QuorilTestbedLastRefusal")))
                          : nullptr;
    if (!last) return 0;
    return last([](const char* line, void* into) { *static_cast<std::string*>(into) = line; }, &words);
}

// A request that got no answer: a refusal says why; else the pipe tells a busy agent from none.
int no_answer(const std::string& what)
{
    std::string words;
    const uint32_t refused = transport_refusal(words);
    if (refused == ERROR_ACCESS_DENIED)
        return report(refused, what + " refused: " + words,
                      "only qzagent.exe beside quoril.dll, or the program QZ_QUORIL_AGENT_IMAGE names, is believed");
    if (refused == ERROR_PIPE_BUSY) return fail(what, refused);
    return fail(what, agent_pipe_exists() ? ERROR_TIMEOUT : not_sent);
}

// A failure of the client object's call: its own code, or the agent's.
int request_failed(const std::string& what, uint32_t code)
{
    if (code == not_sent) return no_answer(what);
    const bool local = code == reply_incomplete || code == bus_unavailable || code == not_creatable ||
                       code == ERROR_OUTOFMEMORY || code == ERROR_NOT_ENOUGH_MEMORY;
    return fail(what, code, !local);
}

// "e:" and "E:" are taken as the drive root "E:\"; any other path goes as given.
std::wstring drive_argument(const std::string& text)
{
    std::wstring path = testbed::utf16(text);
    if (path.size() == 2 && std::iswalpha(path[0]) && path[1] == L':') path += L'\\';
    if (path.size() == 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\')
        path[0] = static_cast<wchar_t>(std::towupper(path[0]));
    return path;
}

bool is_drive_root(const std::wstring& path) { return path.size() == 3 && path[1] == L':' && path[2] == L'\\'; }

const char* drive_type_name(UINT type)
{
    switch (type) {
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOTE: return "a network drive";
    case DRIVE_CDROM: return "an optical drive";
    case DRIVE_RAMDISK: return "a RAM disk";
    default: return "of unknown type";
    }
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Ctrl+C (or the event named by --cancel-event) ends every command with 1223.
HANDLE console_cancel = nullptr;
HANDLE named_cancel = nullptr;

BOOL WINAPI on_console_signal(DWORD) noexcept
{
    if (console_cancel) ::SetEvent(console_cancel);
    return TRUE;
}

// The handles a wait ends on: first the given one, then the cancel events.
std::vector<HANDLE> with_cancel(HANDLE first)
{
    std::vector<HANDLE> handles{first, console_cancel};
    if (named_cancel) handles.push_back(named_cancel);
    return handles;
}

// Runs the command on a thread of its own, so that a cancel ends the program at
// once with 1223, whatever the request it waits for is doing.
int cancellable(const std::string& what, const std::function<int()>& command)
{
    const handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> result{0};
    std::thread worker([&] {
        result = command();
        ::SetEvent(done.get());
    });
    const std::vector<HANDLE> handles = with_cancel(done.get());
    if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE) ==
        WAIT_OBJECT_0) {
        worker.join();
        return result;
    }
    fail(what, ERROR_CANCELLED);
    // The request may be in the module still: nothing of the process is torn
    // down under it.
    worker.detach();
    ::TerminateProcess(::GetCurrentProcess(), ERROR_CANCELLED);
    return ERROR_CANCELLED;
}

using message_ref = qz::framework::unique_reference<quoril::imessage>;

// This program's own application on the bus, reaching the agent's channel.
class channel_peer {
public:
    channel_peer()
        : bus_(application_name), endpoint_(bus_.endpoint()),
          channel_(endpoint_ ? endpoint_->get_channel(channel_name) : nullptr)
    {
    }

    quoril::ichannel* channel() const noexcept { return channel_; }

    // A request with the envelope; the reply, or none with the status.
    message_ref send(const char* module, const char* method, uint32_t& status) const
    {
        const message_ref request(endpoint_->create_message(0));
        if (!request) {
            status = ERROR_OUTOFMEMORY;
            return {};
        }
        request->set_string("module", module);
        request->set_string("method", method);
        request->set_integer("version", 1);
        request->commit();
        message_ref reply;
        status = channel_->send(request.get(), reply.put(), reply_timeout_ms);
        if (status != 0) reply.reset();
        return reply;
    }

private:
    bus_application bus_;
    quoril::ibus_endpoint* endpoint_ = nullptr;
    quoril::ichannel* channel_ = nullptr;
};

// A request straight onto the channel: 0 with the reply, or the failure told.
int channel_request(const std::string& what, const char* module, const char* method,
                    const std::function<int(const message_ref&)>& on_reply)
{
    const channel_peer peer;
    if (!peer.channel()) return fail(what + " (bus set-up)", ERROR_MOD_NOT_FOUND);
    uint32_t status = 0;
    const message_ref reply = peer.send(module, method, status);
    if (status != 0) return no_answer(what);
    if (!reply || !reply->has_key("error", quoril::value_type::integer)) return fail(what, reply_incomplete);
    if (const auto error = static_cast<uint32_t>(reply->get_integer("error")); error != 0)
        return fail(what, error, true);
    return on_reply(reply);
}

struct drive_options {
    std::string drive;
    bool force = false;
};

int info(const drive_options& o, json_form form)
{
    const std::wstring path = drive_argument(o.drive);
    const std::string what = "info " + testbed::utf8(path);
    if (is_drive_root(path) && ::GetDriveTypeW(path.c_str()) == DRIVE_NO_ROOT_DIR)
        return fail(what, ERROR_INVALID_DRIVE);
    const immunizer_client client;
    if (client.status() != 0) return fail(what + " (client Init)", client.status());
    drive_info answer{};
    if (const uint32_t result = client.immunizer().GetDriveInfo(path.c_str(), &answer); result != 0)
        return request_failed(what, result);
    if (form != json_form::off) answers.print({{"removable", answer.removable}, {"immunized", answer.immunized}});
    else
        out(testbed::utf8(path) + "  removable: " + yes_no(answer.removable) +
            "  immunized: " + yes_no(answer.immunized) + "\n");
    return 0;
}

int immunize(const drive_options& o, json_form form)
{
    const std::wstring path = drive_argument(o.drive);
    const std::string what = "immunize " + testbed::utf8(path);
    if (is_drive_root(path)) {
        const UINT type = ::GetDriveTypeW(path.c_str());
        if (type == DRIVE_NO_ROOT_DIR) return fail(what, ERROR_INVALID_DRIVE);
        // Immunizing writes into the drive's root: on a fixed drive (under Wine,
        // Z: is the host's own root) only when asked for in so many words.
        if (type != DRIVE_REMOVABLE && !o.force) {
            return report(needs_force,
                          what + " refused: " + testbed::utf8(path) + " is " + drive_type_name(type) +
                              ", not removable; immunizing writes an autorun.inf folder into its root",
                          "add --force to immunize it all the same");
        }
    }
    const immunizer_client client;
    if (client.status() != 0) return fail(what + " (client Init)", client.status());
    if (const uint32_t result = client.immunizer().ImmunizeDrive(path.c_str()); result != 0)
        return request_failed(what, result);
    if (form != json_form::off) answers.print({{"immunized", true}});
    else out(testbed::utf8(path) + "  immunized\n");
    return 0;
}

int autorun(bool disable, json_form form)
{
    const std::string what = disable ? "disable-autorun" : "autorun";
    return channel_request(what, "usb_immunizer", disable ? "disable_autorun_feature" : "get_autorun_feature_info",
                           [&](const message_ref& reply) {
                               bool enabled = false;
                               if (!disable) {
                                   if (!reply->has_key("enabled", quoril::value_type::integer))
                                       return fail(what, reply_incomplete);
                                   enabled = reply->get_integer("enabled") != 0;
                               }
                               if (form != json_form::off) answers.print({{"enabled", enabled}});
                               else out(std::string("autorun: ") + (enabled ? "enabled" : "disabled") + "\n");
                               return 0;
                           });
}

// The agent's status object, with "running"; the exit code says whether one runs.
int status(json_form form)
{
    if (!agent_pipe_exists()) {
        if (form != json_form::off)
            return report(not_sent, "status: the agent is not running for this user",
                          "start it with \"qzagent\" (or run ./run demo)");
        out("agent:     not running for this user\npipe:      " + channel_endpoint() + "\nchannel:   " + channel_name +
            "\n");
        return static_cast<int>(not_sent);
    }
    return channel_request("status", status_module, status_method, [&](const message_ref& reply) {
        json agent = reply->has_key(status_key, quoril::value_type::string)
                         ? json::parse(reply->get_string(status_key), nullptr, false)
                         : json();
        if (!agent.is_object()) return fail("status", reply_incomplete);
        agent["running"] = true;
        if (form != json_form::off) {
            answers.print(agent);
            return 0;
        }
        const auto list = [](const json& names) {
            std::string text;
            for (const auto& name : names) text += (text.empty() ? "" : ", ") + name.get<std::string>();
            return text;
        };
        const auto text = [&](const char* key) { return agent.value(key, std::string()); };
        out("agent:     running, process " + std::to_string(agent.value("pid", 0)) + "\npipe:      " + text("pipe") +
            "\nchannel:   " + text("channel") + " (owner " + text("owner") + ")\nrequests:  " +
            list(agent.value("requests", json::array())) + "\nposts:     " + list(agent.value("posts", json::array())) +
            "\nlistening: " + std::to_string(agent.value("listening", 0)) + " of " +
            std::to_string(agent.value("instances", 0)) + " pipe instances\nlog:       " + text("log_file") +
            " (level " + text("log_level") + ")\n");
        return 0;
    });
}

// "2026-12-23T16:59:11.493Z"
std::string utc_timestamp()
{
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

struct watch_options {
    int count = 0;
    int timeout_s = 0;
};

std::atomic<int> posts_seen{0};
std::atomic<bool> watch_unread{false};  // stdout closed: nobody reads the posts any more
std::atomic<bool> watch_probe{false};   // a post's document went out since the last probe
HANDLE watch_done = nullptr;
int watch_count = 0;
json_form watch_form = json_form::off;

// The keys of a post's document.
json post_shape() { return {{"time", nullptr}, {"module", nullptr}, {"method", nullptr}, {"path", nullptr}}; }

void on_post(quoril::imessage* message, void*) noexcept
{
    try {
        const auto text = [&](const char* key) {
            return message->has_key(key, quoril::value_type::string) ? std::string(message->get_string(key))
                                                                     : std::string();
        };
        const std::string path =
            message->has_key("path", quoril::value_type::wstring) ? testbed::utf8(message->get_wstring("path")) : "";
        bool written = true;
        if (watch_form != json_form::off) {
            json line{{"time", utc_timestamp()}, {"module", text("module")}, {"method", text("method")}};
            if (message->has_key("path", quoril::value_type::wstring)) line["path"] = path;
            written = answers.print(line, false);
            watch_probe = true;
        } else {
            std::string line = "post";
            if (!text("method").empty()) line += " " + text("method");
            if (!path.empty()) line += "  path: " + path;
            written = out(line + "\n");
        }
        if (!written) {
            watch_unread = true;
            if (watch_done) ::SetEvent(watch_done);
        }
    } catch (...) {
    }
    if (++posts_seen == watch_count && watch_done) ::SetEvent(watch_done);
}

int watch(const watch_options& o, json_form form)
{
    if (!agent_pipe_exists()) return fail("watch", not_sent);
    const channel_peer peer;
    if (!peer.channel()) return fail("watch (bus set-up)", ERROR_MOD_NOT_FOUND);
    const handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    watch_done = done.get();
    watch_count = o.count;
    watch_form = form;
    quoril::isubscription* const subscription = peer.channel()->subscribe();
    if (!subscription || subscription->set_handler(&on_post, nullptr, 0) != 0)
        return fail("watch (subscribe)", ERROR_NOT_FOUND);
    // On stderr, a terminal or not: it says the watch is subscribed, and scripts
    // wait for it before they cause the posts they watch for.
    err(std::string("watching ") + channel_name + " (Ctrl+C to stop)\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    const std::vector<HANDLE> handles = with_cancel(done.get());
    int result = 0;
    for (;;) {
        // Once a second: whether the agent is still there.
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
        // Nobody reads any more: the watch has ended, as a "head -1" means it to.
        if (woken == WAIT_OBJECT_0 || watch_unread || (watch_probe.exchange(false) && !answers.probe())) break;
        if (woken != WAIT_TIMEOUT) {
            result = fail("watch", ERROR_CANCELLED);
            break;
        }
        if (!agent_pipe_exists()) {
            result = fail("watch", ERROR_BROKEN_PIPE);
            break;
        }
        if (o.timeout_s > 0 && std::chrono::steady_clock::now() >= until) {
            // Without a post, or short of the posts asked for: the watch did not see what it waited for.
            if (posts_seen == 0 || o.count > 0)
                result = fail("watch (" + std::to_string(posts_seen.load()) + " posts within " +
                                  std::to_string(o.timeout_s) + " s)",
                              ERROR_TIMEOUT);
            break;
        }
    }
    peer.channel()->unsubscribe(subscription);
    watch_done = nullptr;
    return result;
}

struct bench_options {
    int requests = 1000;
    int threads = 4;
    std::string drive = "C:\\";
    std::string latencies;  // a file for every answered request's latency, in ms, one a line
};

// Whether stderr is a console a person reads (not a file or a pipe).
bool stderr_is_console()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int bench(const bench_options& o, json_form form)
{
    const std::wstring path = drive_argument(o.drive);
    if (!agent_pipe_exists()) return fail("bench", not_sent);
    const immunizer_client client;
    if (client.status() != 0) return fail("bench (client Init)", client.status());
    std::vector<std::vector<double>> latencies(static_cast<size_t>(o.threads));
    std::atomic<uint32_t> first_failure{0};
    std::atomic<int> failures{0}, done{0};
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < o.threads; ++t) {
            const int share = o.requests / o.threads + (t < o.requests % o.threads ? 1 : 0);
            workers.emplace_back([&, t, share] {
                auto& mine = latencies[static_cast<size_t>(t)];
                mine.reserve(static_cast<size_t>(share));
                for (int i = 0; i < share; ++i) {
                    drive_info answer{};
                    const auto begin = std::chrono::steady_clock::now();
                    const uint32_t result = client.immunizer().GetDriveInfo(path.c_str(), &answer);
                    const auto end = std::chrono::steady_clock::now();
                    ++done;
                    if (result != 0) {
                        ++failures;
                        uint32_t none = 0;
                        first_failure.compare_exchange_strong(none, result);
                        continue;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
                }
            });
        }
        // A progress line for a person watching a long run.
        if (stderr_is_console()) {
            bool shown = false;
            while (done < o.requests) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                err("\rbench: " + std::to_string(done.load()) + " of " + std::to_string(o.requests) + " requests");
                shown = true;
            }
            if (shown) err("\r" + std::string(60, ' ') + "\r");
        }
        for (auto& worker : workers) worker.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    json result{{"requests", o.requests}, {"threads", o.threads}, {"failures", failures.load()}};
    char line[256];
    std::snprintf(line, sizeof(line), "bench: %d requests on %d threads, failures %d", o.requests, o.threads,
                  failures.load());
    std::string text = line;
    // Throughput and latencies of the answered requests only; none when every one failed.
    if (!all.empty()) {
        const auto at = [&](double fraction) {
            return all[std::min(all.size() - 1, static_cast<size_t>(fraction * static_cast<double>(all.size())))];
        };
        const double per_second = static_cast<double>(all.size()) / seconds;
        std::snprintf(line, sizeof(line), ": %.0f requests/s in %.2f s  p50 %.2f ms  p99 %.2f ms  max %.2f ms",
                      per_second, seconds, at(0.50), at(0.99), all.back());
        text += line;
        result["seconds"] = seconds;
        result["requests_per_second"] = per_second;
        result["latency_ms"] = {{"p50", at(0.50)}, {"p99", at(0.99)}, {"max", all.back()}};
    }
    if (!o.latencies.empty()) {
        std::FILE* const file = ::_wfopen(testbed::utf16(o.latencies).c_str(), L"w");
        bool written = file != nullptr;
        for (size_t i = 0; written && i < all.size(); ++i) written = std::fprintf(file, "%g\n", all[i]) > 0;
        if (file && std::fclose(file) != 0) written = false;
        if (!written) return fail("bench (writing " + o.latencies + ")", ERROR_WRITE_FAULT);
    }
    if (first_failure) {
        answers.fill(result);
        if (form == json_form::off) out(text + "\n");
        return request_failed("bench", first_failure);
    }
    if (form != json_form::off) answers.print(result);
    else out(text + "\n");
    return 0;
}

// ---- the command line

const value_rule drive_rule{"DRIVE", "a drive such as E:\\"};
const value_rule count_rule{"N", "a number of 0 or more", 0, 1000000000};
const value_rule seconds_rule{"SECONDS", "a number of seconds, 0 or more", 0, 1000000000};
const value_rule requests_rule{"N", "a number of 1 or more", 1, 1000000000};
const value_rule threads_rule{"T", "a number from 1 to 256", 1, 256};
const value_rule file_rule{"FILE", "a file name"};

class command_line {
public:
    command_line()
    {
        app_.description("Asks this user's agent (qzagent.exe, started beforehand) about drives over the drive-action "
                         "channel " +
                         std::string(channel_name) + ".");
        app_.add_option("--cancel-event", cancel_event_, "a named event that counts as Ctrl+C")
            ->type_name("NAME")
            ->group("For scripts and tests");
        app_.footer(
            "Run \"qzusbiz help COMMAND\" or \"qzusbiz COMMAND --help\" for a command's options.\n"
            "With --json (or --json=pretty), every outcome is one JSON document on stdout, a failure\n"
            "with \"error\": {\"code\", \"name\", \"message\", \"hint\"} (null on success).\n"
            "Exit code: 0 on success, otherwise a Windows error code: 87 bad arguments, 1236 no agent\n"
            "for this user, 1460 no answer in time (watch: no post in time), 109 the agent stopped\n"
            "(watch), 231 agent busy (no room for this program now), 5 the pipe served by a program\n"
            "that is not the agent, 1223 cancelled (Ctrl+C), 4320 a drive that is not removable without\n"
            "--force, 15 no such drive, 126 the libraries beside qzusbiz.exe missing, 595 an incomplete reply,\n"
            "or the code the agent answered (87: not a drive root, 15: no such drive).");

        CLI::App* info = app_.add_subcommand("info", "whether DRIVE (e.g. E:\\) is removable and immunized");
        parser_.add_value(info, "DRIVE", info_.drive, "the drive, such as E:\\", drive_rule)->required();
        add_json(info);

        CLI::App* immunize = app_.add_subcommand("immunize", "immunizes DRIVE against auto-run files");
        parser_.add_value(immunize, "DRIVE", immunize_.drive, "the drive, such as E:\\", drive_rule)->required();
        immunize->add_flag("--force", immunize_.force, "immunize a drive that is not removable as well");
        add_json(immunize);

        add_json(app_.add_subcommand("autorun", "whether the Windows auto-run feature is enabled"));
        add_json(app_.add_subcommand("disable-autorun", "asks the agent to disable the auto-run feature"));

        CLI::App* watch = app_.add_subcommand("watch", "prints the channel's posts as they arrive");
        parser_.add_value(watch, "--count", watch_.count, "stop after N posts (0, the default: no limit)", count_rule);
        parser_.add_value(watch, "--timeout", watch_.timeout_s, "stop after SECONDS (0, the default: no limit)",
                          seconds_rule);
        add_json(watch, "one JSON object per post, with its time");
        watch->footer("The banner \"watching ...\" goes to stderr once the watch is subscribed: every post after it\n"
                      "is seen. The watch ends when its stdout is closed (as by \"| head -1\"): with --json within\n"
                      "a second of a post (the next document starts with a space), otherwise at the next post.\n"
                      "Exit code: 0 (also when stdout was closed), 1460 when the time ran out before a post (or\n"
                      "before N), 109 when the agent stopped, 1223 on Ctrl+C, 1236 when no agent runs.");

        CLI::App* bench = app_.add_subcommand("bench", "sends drive-info requests and prints throughput and latencies");
        parser_.add_value(bench, "--requests", bench_.requests, "how many requests (default 1000)", requests_rule);
        parser_.add_value(bench, "--threads", bench_.threads, "on how many threads (default 4)", threads_rule);
        parser_.add_value(bench, "--drive", bench_.drive, "the drive asked about (default C:\\)", drive_rule);
        parser_.add_value(bench, "--latencies", bench_.latencies,
                          "a file for each answered request's latency in ms, one a line", file_rule);
        add_json(bench);

        add_json(app_.add_subcommand("status", "whether an agent serves this user, and how"));
        parser_.add_help_command();
    }

    // The exit code of the whole program.
    int run(int argc, wchar_t** argv)
    {
        parser_.on_usage_error([this](const std::string& why) { usage_error_document(why); });
        // A usage error is a JSON document too when --json was asked for anywhere.
        for (int i = 1; i < argc; ++i) {
            const std::string arg = testbed::utf8(argv[i]);
            if (arg == "--json" || arg.rfind("--json=", 0) == 0)
                usage_form_ = arg == "--json=pretty" ? json_form::pretty : json_form::short_form;
            // "--json pretty" would take "pretty" as the drive.
            if (arg == "--json" && i + 1 < argc &&
                (testbed::utf8(argv[i + 1]) == "pretty" || testbed::utf8(argv[i + 1]) == "short"))
                return usage_error("--json takes its style as --json=" + testbed::utf8(argv[i + 1]) +
                                   ", not \"--json " + testbed::utf8(argv[i + 1]) + "\"");
        }
        if (argc < 2) return usage_error("no command given");
        if (const std::optional<int> done = parser_.parse(argc, argv)) return *done;
        const std::string command = parser_.command();
        if (command.empty()) return usage_error("no command given");
        if (!open_cancel_event()) return usage_error("--cancel-event names no event");
        return dispatch(command);
    }

private:
    int usage_error(const std::string& why) { return parser_.usage_error(why); }

    void usage_error_document(const std::string& why)
    {
        if (usage_form_ == json_form::off) return;
        const std::string command = parser_.command();
        answers.start(usage_form_, command.empty() ? json::object() : shape_of(command));
        answers.print_error(ERROR_INVALID_PARAMETER, why, "");
    }

    // The keys of COMMAND's document, with what is known before it runs.
    json shape_of(const std::string& command) const
    {
        if (command == "info" || command == "immunize") {
            const std::string drive = testbed::utf8(drive_argument(command == "info" ? info_.drive : immunize_.drive));
            json shape{{"drive", drive.empty() ? json() : json(drive)}, {"immunized", nullptr}};
            if (command == "info") shape["removable"] = nullptr;
            return shape;
        }
        if (command == "autorun" || command == "disable-autorun") return {{"enabled", nullptr}};
        if (command == "bench")
            return {{"requests", nullptr}, {"threads", nullptr},    {"failures", nullptr},
                    {"seconds", nullptr},  {"latency_ms", nullptr}, {"requests_per_second", nullptr}};
        if (command == "status")
            return {
                {"running", false},     {"pipe", channel_endpoint()}, {"channel", channel_name}, {"owner", nullptr},
                {"pid", nullptr},       {"requests", nullptr},        {"posts", nullptr},        {"log_file", nullptr},
                {"log_level", nullptr}, {"listening", nullptr},       {"instances", nullptr}};
        if (command == "watch") return post_shape();
        return json::object();
    }

    void add_json(CLI::App* command, const std::string& description = "one JSON document instead of text")
    {
        command
            ->add_flag("--json", json_[command->get_name()],
                       description + "; --json=STYLE: short (the default) or pretty, given with \"=\" only")
            ->option_text("[=STYLE]")
            ->check(CLI::Validator(
                [](std::string& value) {
                    return value == "true" || value == "short" || value == "pretty"
                               ? std::string()
                               : "needs short or pretty, not \"" + value + "\"";
                },
                "", ""));
    }

    bool open_cancel_event()
    {
        console_cancel = console_cancel_.get();
        ::SetConsoleCtrlHandler(&on_console_signal, TRUE);
        if (cancel_event_.empty()) return true;
        named_cancel_ = handle(::OpenEventW(SYNCHRONIZE, FALSE, testbed::utf16(cancel_event_).c_str()));
        named_cancel = named_cancel_.get();
        return static_cast<bool>(named_cancel_);
    }

    int dispatch(const std::string& command)
    {
        const json_form form = json_form_of(json_[command]);
        answers.start(form, shape_of(command));
        if (command == "watch") {
            answers.posts(post_shape());
            return watch(watch_, form);
        }
        const std::string what =
            command == "info" || command == "immunize"
                ? command + " " + testbed::utf8(drive_argument(command == "info" ? info_.drive : immunize_.drive))
                : command;
        return cancellable(what, [&] {
            if (command == "info") return info(info_, form);
            if (command == "immunize") return immunize(immunize_, form);
            if (command == "autorun" || command == "disable-autorun")
                return autorun(command == "disable-autorun", form);
            if (command == "bench") return bench(bench_, form);
            return status(form);
        });
    }

    CLI::App app_;
    command_line_parser parser_{app_, "qzusbiz", QZ_VERSION};
    std::map<std::string, std::string> json_;
    json_form usage_form_ = json_form::off;
    std::string cancel_event_;
    drive_options info_, immunize_;
    watch_options watch_;
    bench_options bench_;
    handle console_cancel_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    handle named_cancel_;
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    try {
        command_line line;
        return line.run(argc, argv);
    } catch (const std::exception& error) {
        return report(ERROR_INTERNAL_ERROR, error.what());
    }
}
