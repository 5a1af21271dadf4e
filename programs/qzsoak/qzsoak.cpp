// qzsoak.exe: a long run against the agent. Starts qzagent.exe from its own
// folder, sends drive-info requests through the module's client object, and
// reports the agent's private bytes and handle count after a warm-up and after
// the run. The agent's memory and handles should stay flat: the run passes when
// they grew by at most the allowance.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_common.h"

#include <psapi.h>  // after windows.h

namespace {

using namespace qz_host;

constexpr DWORD generous_ms = 60000;

// qzagent.exe beside this program, ready to serve once constructed; stopped as
// "qzagent stop" does (or, when it does not stop, ended) at the latest when
// destroyed.
class launched_agent {
public:
    // arguments: qzagent's options other than --ready-event.
    explicit launched_agent(const std::wstring& arguments)
    {
        const std::wstring ready_name = L"Local\\qzagent.ready." + std::to_wstring(::GetCurrentProcessId());
        const handle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
        std::wstring command =
            L"\"" + exe_directory() + L"qzagent.exe\" --ready-event " + ready_name + L" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!ready ||
            !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return;
        const handle thread(info.hThread);
        process_ = handle(info.hProcess);
        const HANDLE either[] = {ready.get(), process_.get()};
        ready_ = ::WaitForMultipleObjects(2, either, FALSE, generous_ms) == WAIT_OBJECT_0;
    }
    ~launched_agent()
    {
        if (stop() == STILL_ACTIVE) ::TerminateProcess(process_.get(), 1);
    }
    launched_agent(const launched_agent&) = delete;
    launched_agent& operator=(const launched_agent&) = delete;

    bool ready() const noexcept { return ready_; }
    HANDLE process() const noexcept { return process_.get(); }

    // Tells the agent to stop; its exit code, STILL_ACTIVE when it did not end in time.
    DWORD stop() const noexcept
    {
        if (!process_) return 0;
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            const handle stop_event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name().c_str()));
            if (stop_event) ::SetEvent(stop_event.get());
        }
        DWORD code = STILL_ACTIVE;
        if (::WaitForSingleObject(process_.get(), generous_ms) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    handle process_;
    bool ready_ = false;
};

struct settings {
    long warmup = 1000;
    long requests = 50000;
    int threads = 4;
    std::wstring level = L"info";
    std::wstring drive = L"C:\\";
    double allowance_mb = 5.0;
    long handle_allowance = 64;
};

struct figures {
    double private_mb = 0;
    DWORD handles = 0;
};

// Wine answers GetProcessHandleCount with 0: there the system's handle table
// is counted instead (its entries carry the owner's process id; Windows keeps
// 16 bits of it there, so it serves only where the count is missing).
DWORD handles_in_table(DWORD process_id)
{
    struct entry {
        ULONG owner;
        BYTE type;
        BYTE flags;
        USHORT value;
        void* object;
        ACCESS_MASK access;
    };
    using QueryFn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = qz::framework::proc<QueryFn>(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation");
    if (!query) return 0;
    constexpr ULONG system_handle_information = 16;
    std::vector<char> table(size_t{1} << 20);
    for (int attempt = 0; attempt < 8; ++attempt, table.resize(table.size() * 2)) {
        ULONG needed = 0;
        if (query(system_handle_information, table.data(), static_cast<ULONG>(table.size()), &needed) != 0) continue;
        ULONG count = 0;
        std::memcpy(&count, table.data(), sizeof count);
        const auto* const entries = reinterpret_cast<const entry*>(table.data() + sizeof(void*));
        if (sizeof(void*) + size_t{count} * sizeof(entry) > table.size()) continue;
        DWORD owned = 0;
        for (ULONG i = 0; i < count; ++i) owned += (entries[i].owner & 0xFFFF) == (process_id & 0xFFFF);
        return owned;
    }
    return 0;
}

// Private bytes are the commit charge: PagefileUsage is the same figure, and
// the one Wine fills in.
bool measure(HANDLE process, figures& into)
{
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
        return false;
    const size_t committed = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
    into.private_mb = static_cast<double>(committed) / (1024.0 * 1024.0);
    if (!::GetProcessHandleCount(process, &into.handles) || into.handles == 0)
        into.handles = handles_in_table(::GetProcessId(process));
    return true;
}

// Sends count requests over the threads; the number that failed.
long send_requests(const immunizer_client& asking, const settings& s, long count)
{
    std::atomic<long> left{count};
    std::atomic<long> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < s.threads; ++t)
        senders.emplace_back([&] {
            drive_info answer{};
            while (left.fetch_sub(1) > 0)
                if (asking.immunizer().GetDriveInfo(s.drive.c_str(), &answer) != 0) ++failures;
        });
    for (std::thread& sender : senders) sender.join();
    return failures.load();
}

void usage(FILE* to)
{
    std::fputs("usage: qzsoak [--warmup N] [--requests N] [--threads T] [--log-level LEVEL] [--drive DRIVE]\n"
               "             [--allowance MB]\n"
               "Starts qzagent.exe beside it, sends N drive-info requests (default 50000) after a warm-up\n"
               "(default 1000) from T threads (default 4), and reports the agent's private bytes and handles\n"
               "after each. Exits 1 when they grew by more than the allowance (default 5 MB, 64 handles) or\n"
               "requests failed.\n",
               to);
}

bool parse(int argc, wchar_t** argv, settings& s)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring flag = argv[i];
        if (i + 1 >= argc) return false;
        const wchar_t* const value = argv[++i];
        if (flag == L"--warmup") s.warmup = std::wcstol(value, nullptr, 10);
        else if (flag == L"--requests") s.requests = std::wcstol(value, nullptr, 10);
        else if (flag == L"--threads") s.threads = static_cast<int>(std::wcstol(value, nullptr, 10));
        else if (flag == L"--log-level") s.level = value;
        else if (flag == L"--drive") s.drive = value;
        else if (flag == L"--allowance") s.allowance_mb = std::wcstod(value, nullptr);
        else return false;
    }
    return s.warmup >= 0 && s.requests >= 1 && s.threads >= 1 && s.threads <= 64;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    settings s;
    if (argc == 2 && (std::wstring(argv[1]) == L"--help" || std::wstring(argv[1]) == L"-h")) {
        usage(stdout);
        return 0;
    }
    if (!parse(argc, argv, s)) {
        usage(stderr);
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring log = std::wstring(temp) + L"qzsoak_" + std::to_wstring(::GetCurrentProcessId()) + L".log";
    const launched_agent agent(L"--log \"" + log + L"\" --log-level " + s.level);
    if (!agent.ready()) {
        std::fputs("qzsoak: the agent did not start (is another one running? stop it with \"qzagent stop\")\n", stderr);
        return 1;
    }
    const immunizer_client asking;
    if (!asking.ready()) {
        std::fputs("qzsoak: the module's client object did not start\n", stderr);
        return 1;
    }
    std::printf("soak: agent at %ls level, %d threads asking %ls\n", s.level.c_str(), s.threads, s.drive.c_str());
    long failures = send_requests(asking, s, s.warmup);
    figures before, after;
    if (!measure(agent.process(), before)) {
        std::fprintf(stderr, "qzsoak: cannot read the agent's figures: error %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("soak: after %ld requests: private bytes %.2f MB, handles %lu\n", s.warmup, before.private_mb,
                before.handles);
    std::fflush(stdout);
    failures += send_requests(asking, s, s.requests);
    measure(agent.process(), after);
    const double grown = after.private_mb - before.private_mb;
    std::printf("soak: after %ld more: private bytes %.2f MB, handles %lu (%+.2f MB, %+ld handles), %ld failed\n",
                s.requests, after.private_mb, after.handles, grown,
                static_cast<long>(after.handles) - static_cast<long>(before.handles), failures);
    const long more_handles = static_cast<long>(after.handles) - static_cast<long>(before.handles);
    const bool flat = grown <= s.allowance_mb && more_handles <= s.handle_allowance && failures == 0;
    std::printf("soak: %s (allowance %.1f MB, %ld handles)\n", flat ? "flat" : "NOT flat", s.allowance_mb,
                s.handle_allowance);
    agent.stop();
    ::DeleteFileW(log.c_str());
    ::DeleteFileW((log + L".1").c_str());
    return flat ? 0 : 1;
}
