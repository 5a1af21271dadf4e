// qzagent.exe: the agent of the testbed's host. Serves the drive-action
// channel on this user's pipe through its own bus and answers it with the
// module's proxy object over the testbed module service, until it is told to
// stop (Ctrl+C, or "qzagent stop"). Its records and those of the module go to
// the log file through jurnix.dll.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent_status.h"
#include "bus_application.h"
#include "command_line.h"
#include "host_common.h"
#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "zorva_host.h"

namespace {

using namespace qz_host;

using LogWriteFn = int32_t (*)(uint16_t kind, const int32_t* level, HMODULE module, const wchar_t* function,
                               const wchar_t* format, ...);

constexpr int32_t level_error = 4;
constexpr int32_t level_warning = 8;
constexpr int32_t level_info = 16;
constexpr int32_t level_trace = 32;
constexpr DWORD stop_patience_ms = 30000;

LogWriteFn log_write = nullptr;
HANDLE stop_event = nullptr;
std::atomic<bool> tracing{false};  // the log takes every call of the bus

void log(int32_t level, const wchar_t* function, const std::wstring& text) noexcept
{
    if (log_write) log_write(0, &level, nullptr, function, L"%ls", text.c_str());
}

// Says it on the console and in the log.
void tell(int32_t level, const std::string& text) noexcept
{
    std::fprintf(level == level_error ? stderr : stdout, "qzagent: %s\n", text.c_str());
    std::fflush(level == level_error ? stderr : stdout);
    log(level, L"qzagent", testbed::utf16(text));
}

BOOL WINAPI on_console_signal(DWORD) noexcept
{
    if (stop_event) ::SetEvent(stop_event);
    return TRUE;
}

struct options {
    std::wstring log_file;
    std::wstring ready_event;
    std::string hold_method;
    std::wstring held_event;
    int32_t log_level = level_info;
};

// The log levels by name, as --log-level takes them.
constexpr std::pair<const char*, int32_t> log_levels[] = {
    {"error", level_error}, {"warning", level_warning}, {"info", level_info}, {"trace", level_trace}};

// The level of "error", "warning", "info" or "trace"; 0 for anything else.
int32_t level_named(const std::string& name)
{
    for (const auto& [text, level] : log_levels)
        if (name == text) return level;
    return 0;
}

const char* level_name(int32_t level)
{
    for (const auto& [text, known] : log_levels)
        if (level == known) return text;
    return "unknown";
}

int stop_running_agent()
{
    const handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name().c_str()));
    if (!event) {
        std::fputs("qzagent: no agent is running for this user\n", stderr);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    // Held by the agent's main thread until it exits: abandoned then.
    const handle alive(::OpenMutexW(SYNCHRONIZE, FALSE, alive_mutex_name().c_str()));
    ::SetEvent(event.get());
    std::puts("qzagent: told the agent to stop");
    std::fflush(stdout);
    if (!alive) return 0;  // it has gone already
    const DWORD ended = ::WaitForSingleObject(alive.get(), stop_patience_ms);
    if (ended == WAIT_TIMEOUT) {
        std::fprintf(stderr, "qzagent: the agent did not exit within %lu s\n",
                     static_cast<unsigned long>(stop_patience_ms / 1000));
        return WAIT_TIMEOUT;
    }
    std::puts("qzagent: the agent has exited");
    return 0;
}

void set_named_event(const std::wstring& name)
{
    if (name.empty()) return;
    const handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (event) ::SetEvent(event.get());
}

// The module service tells the module of its connection on a thread of its
// own: once the agent says it serves, a request finds the module connected.
void wait_for_module_connection()
{
    constexpr uint32_t patience_ms = 10000;
    const HMODULE plugin = ::GetModuleHandleW((exe_directory() + L"ZorvaClientPlugin.dll").c_str());
    using WaitIdleFn = int32_t (*)(uint32_t);
    const auto wait_idle = plugin ? qz::framework::proc<WaitIdleFn>(plugin, "zorva_testbed_wait_idle") : nullptr;
    if (wait_idle && wait_idle(patience_ms) != 1)
        tell(level_warning, "the module service has not told of its connection within " +
                                std::to_string(patience_ms / 1000) + " s; requests before it does are refused");
}

// Tests: the module service holds the first call of a method, and the agent
// says so through an event, until it is killed or stops; a call released by
// the stop is answered with 995 (ERROR_OPERATION_ABORTED).
class call_holder {
public:
    call_holder(const options& o, HANDLE stop) : held_event_(o.held_event), stop_(stop)
    {
        if (o.hold_method.empty()) return;
        const HMODULE plugin = ::GetModuleHandleW((exe_directory() + L"ZorvaClientPlugin.dll").c_str());
        using ScriptFn = int32_t (*)(const char*, int32_t, const char*, int32_t);
        const auto script = find<ScriptFn>(plugin, "zorva_testbed_script");
        wait_held_ = find<WaitHeldFn>(plugin, "zorva_testbed_wait_held");
        release_held_ = find<ReleaseFn>(plugin, "zorva_testbed_release_held");
        if (!script || !wait_held_ || !release_held_) {
            tell(level_error, "--hold needs the testbed module service");
            return;
        }
        // Released only as the agent stops: the call was not done, and says so.
        if (script(o.hold_method.c_str(), 0, "{\"error\":{\"code\":995,\"message\":\"the agent is stopping\"}}", 1) !=
            1) {
            tell(level_error, "--hold: the module service has no method " + o.hold_method);
            return;
        }
        watcher_ = handle(::CreateThread(nullptr, 0, &call_holder::watch, this, 0, nullptr));
    }
    // Before the module service goes: the watcher has ended and nothing is held.
    ~call_holder()
    {
        if (!watcher_) return;
        ::WaitForSingleObject(watcher_.get(), INFINITE);
        release_held_();
    }
    call_holder(const call_holder&) = delete;
    call_holder& operator=(const call_holder&) = delete;

private:
    using WaitHeldFn = int32_t (*)(int32_t, uint32_t);
    using ReleaseFn = void (*)();
    template <class Fn>
    static Fn find(HMODULE module, const char* name)
    {
        return module ? qz::framework::proc<Fn>(module, name) : nullptr;
    }
    static DWORD WINAPI watch(void* self) noexcept
    {
        auto& holder = *static_cast<call_holder*>(self);
        while (::WaitForSingleObject(holder.stop_, 0) == WAIT_TIMEOUT) {
            if (holder.wait_held_(1, 100)) {
                set_named_event(holder.held_event_);
                break;
            }
        }
        return 0;
    }

    const std::wstring held_event_;
    const HANDLE stop_;
    WaitHeldFn wait_held_ = nullptr;
    ReleaseFn release_held_ = nullptr;
    handle watcher_;
};

// The host's hold on the logging library: its level, its file kept open, and
// every record on disk once the agent is done.
class log_session {
public:
    log_session(const library& jurnix, int32_t level) : deinit_(jurnix.find<LogCallFn>("LogDeinit"))
    {
        if (const auto set_level = jurnix.find<int32_t (*)(int32_t)>("LogSetLevel")) set_level(level);
        if (const auto init = jurnix.find<LogCallFn>("LogInit")) init();
    }
    ~log_session()
    {
        if (deinit_) deinit_();
    }
    log_session(const log_session&) = delete;
    log_session& operator=(const log_session&) = delete;

private:
    using LogCallFn = int32_t (*)();
    const LogCallFn deinit_;
};

// 0 when the agent can append to FILE (created when missing), otherwise why not.
DWORD log_file_error(const std::wstring& file)
{
    const handle opened(::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    return opened ? 0 : ::GetLastError();
}

// A load or export lookup that failed: the library is not where it belongs.
bool is_missing_library(uint32_t status) noexcept
{
    return status == ERROR_MOD_NOT_FOUND || status == ERROR_PROC_NOT_FOUND;
}

// The module's proxy over the testbed module service, serving on the bus until
// the stop event is set; 0, or the code of the step that failed.
int serve(const options& o, bus_application& bus, HANDLE stop, const std::wstring& log_file)
{
    // The module service outlives the plug-in it serves.
    zorva_testbed::host_serv_main serv_main;
    const testbed::factory_object<IServPlugin> proxy((exe_directory() + L"qzusbizcomm.dll").c_str(),
                                                     L"usb_immunizer_proxy", qz::IID_IQzBaseInterface,
                                                     &qz::IID_IServPlugin);
    if (!proxy) {
        const uint32_t status = proxy.status();
        if (is_missing_library(status)) {
            tell(level_error, "qzusbizcomm.dll is missing beside qzagent.exe; build with ./run build");
            return ERROR_MOD_NOT_FOUND;
        }
        tell(level_error, "no usb_immunizer_proxy: " + windows_text(status));
        return static_cast<int>(status);
    }
    if (const uint32_t status = proxy->Init(&serv_main); status != 0) {
        tell(level_error, "Init of the proxy failed: " + std::to_string(status) + " " + windows_text(status));
        return static_cast<int>(status);
    }
    if (const uint32_t started = proxy->Start(); started != 0) {
        tell(level_error, "Start of the proxy failed: " + std::to_string(started) + " " + windows_text(started));
        proxy->UnInit();
        return static_cast<int>(started);
    }
    wait_for_module_connection();
    {
        const call_holder holding(o, stop);
        const agent_status_responder status(
            bus, agent_status_json(bus.config().endpoint(), level_name(o.log_level), log_file));
        tell(level_info, "serving " + std::string(channel_name) + " on " + bus.config().endpoint() +
                             " (stop with Ctrl+C or \"qzagent stop\")");
        set_named_event(o.ready_event);
        ::WaitForSingleObject(stop, INFINITE);
        tell(level_info, "stopping");
    }
    // No peer waits on the pipe while the proxy ends: its I/O is cancelled first.
    bus.unconfigure();
    proxy->Stop();
    proxy->UnInit();
    return 0;
}

int run(const options& o)
{
    const std::wstring folder = exe_directory();
    const std::wstring log_file = o.log_file.empty() ? folder + L"qzagent.log" : o.log_file;
    // A log the agent could not write would lose every record without a word.
    if (const DWORD error = log_file_error(log_file)) {
        std::fprintf(stderr, "qzagent: cannot write the log file %s: error %lu: %s\n", testbed::utf8(log_file).c_str(),
                     error, windows_text(error).c_str());
        return static_cast<int>(error);
    }
    // The module and the plug-ins log through jurnix.dll, which writes here.
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", log_file.c_str());
    const library jurnix(folder + L"jurnix.dll");
    const log_session logging(jurnix, o.log_level);
    log_write = jurnix.find<LogWriteFn>("LogWrite");

    const handle stop(::CreateEventW(nullptr, TRUE, FALSE, stop_event_name().c_str()));
    if (!stop) {
        tell(level_error, "cannot create the stop event: " + windows_text(::GetLastError()));
        return 1;
    }
    // The event of an agent that runs or is still stopping: that one is left alone.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        tell(level_error, "another agent is running for this user; stop it with \"qzagent stop\"");
        return ERROR_ALREADY_EXISTS;
    }
    stop_event = stop.get();
    ::SetConsoleCtrlHandler(&on_console_signal, TRUE);
    // Owned until this thread ends with the process: "qzagent stop" waits for that.
    const handle alive(::CreateMutexW(nullptr, TRUE, alive_mutex_name().c_str()));

    // The proxy finds the bus that the executable loaded from its own folder.
    bus_application bus(owner_name);
    if (bus.status() != 0) {
        if (is_missing_library(bus.status())) {
            tell(level_error, "quoril.dll is missing beside qzagent.exe; build with ./run build");
            return ERROR_MOD_NOT_FOUND;
        }
        tell(level_error, "the bus library gave no object");
        return ERROR_NOT_FOUND;
    }
    if (!bus.configured()) {
        tell(level_error, "cannot serve " + std::string(channel_name) + " on " + bus.config().endpoint() +
                              ": is another agent running? Stop it with \"qzagent stop\"");
        return ERROR_PIPE_BUSY;
    }
    const int result = serve(o, bus, stop.get(), log_file);
    bus.end();  // before the last record: once "stopped" is written, the bus is quiet
    tell(level_info, result == 0 ? "stopped" : "stopped after a failure");
    log_write = nullptr;
    return result;
}

}  // namespace

// The bus library hands every call it takes to this export: the agent's log
// shows each request's way through the bus beside the module's records.
extern "C" __declspec(dllexport) void quoril_testbed_observe(const char* line)
{
    // The pipe's instances running short, peers refused or given way: what a
    // user reads at the default level; every other call only when tracing.
    const std::string_view text(line ? line : "");
    const bool told = text.rfind("listening ", 0) == 0 || text.rfind("refused ", 0) == 0;
    log(told ? level_info : level_trace, L"quoril", testbed::utf16(line ? line : ""));
}

// Below trace the bus makes only the lines of its pipe's state for the log.
extern "C" __declspec(dllexport) int quoril_testbed_observe_all() { return tracing.load() ? 1 : 0; }

int wmain(int argc, wchar_t** argv)
{
    static const value_rule file_rule{"FILE", "a file name"};
    static const value_rule event_rule{"NAME", "an event name"};
    static const value_rule method_rule{"METHOD", "a method such as get_drive_info"};
    static const value_rule level_rule{"LEVEL", "error, warning, info or trace"};
    try {
        CLI::App app;
        command_line_parser parser(app, "qzagent", QZ_VERSION);
        app.description("Serves the drive-action channel " + std::string(channel_name) +
                        " for this user until Ctrl+C or \"qzagent stop\".");
        std::string log_file, ready_event, held_event;
        options o;
        std::string log_level = "info";
        parser.add_value(&app, "--log", log_file, "log file (default: qzagent.log beside the program)", file_rule);
        parser
            .add_value(&app, "--log-level", log_level,
                       "error, warning, info or trace: the records written (default: info)", level_rule)
            ->check(CLI::Validator(
                [](std::string& value) {
                    return level_named(value) ? std::string()
                                              : "needs error, warning, info or trace, not \"" + value + "\"";
                },
                "", ""));
        parser.add_value(&app, "--ready-event", ready_event, "event set once requests are served", event_rule)
            ->group("For scripts and tests");
        CLI::Option* const held =
            parser.add_value(&app, "--held-event", held_event, "event set once that call is held", event_rule)
                ->group("For scripts and tests");
        parser
            .add_value(&app, "--hold", o.hold_method, "the module service holds the first call of METHOD", method_rule)
            ->group("For scripts and tests")
            ->needs(held);
        app.add_subcommand("stop", "tells this user's agent to stop");
        parser.add_help_command();
        app.footer("Exit code: 0 once the agent stopped, otherwise a Windows error code: 87 bad arguments, 183\n"
                   "another agent runs for this user, 231 its pipe is taken, why the log file cannot be\n"
                   "written (3, 5); \"qzagent stop\": 1062 when no agent runs.");
        if (const std::optional<int> done = parser.parse(argc, argv)) return *done;
        if (parser.command() == "stop") return stop_running_agent();
        o.log_file = testbed::utf16(log_file);
        o.log_level = level_named(log_level);
        tracing.store(o.log_level == level_trace);
        o.ready_event = testbed::utf16(ready_event);
        o.held_event = testbed::utf16(held_event);
        return run(o);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qzagent: %s\n", error.what());
        return ERROR_INTERNAL_ERROR;
    }
}
