// qzsoak.exe: a long run against the agent. Starts qzagent.exe from its own
// folder, sends drive-info requests through the module's client object, and
// reports the agent's private bytes and handle count after a warm-up and after
// the run. The agent's memory and handles should stay flat: the run passes when
// they grew by at most the allowance.
//
// With --hostile SECONDS it is a hostile soak instead: a second process of its
// own plays many peers of the agent's pipe that each do, again and again, one
// thing picked at random (seeded: --seed replays a run), while normal clients
// of this process ask all the time. It passes when every normal request got
// the true answer in its time, every instance listens again afterwards, and no
// other program could add an instance of the pipe's name.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_common.h"
#include "peer_frames.h"

#include <psapi.h>  // after windows.h

namespace {

using namespace qz_host;

// Bounds the wait for the agent's ready event and the wait for its exit separately, so a stuck
// agent costs up to a minute at each end instead of hanging the run.
constexpr DWORD generous_ms = 60000;

// qzagent.exe beside this program, ready to serve once constructed; stopped as
// "qzagent stop" does (or, when it does not stop, ended) at the latest when
// destroyed.
class launched_agent {
public:
    // arguments: qzagent's options other than --ready-event.
    explicit launched_agent(const std::wstring& arguments)
    {
        // The process id in the name keeps two runs in one session apart. The event is created
        // before the process that gets its name on the command line, and it is manual-reset, so a
        // signal given before the wait begins is not lost.
        const std::wstring ready_name = L"Local\\qzagent.ready." + std::to_wstring(::GetCurrentProcessId());
        const handle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
        std::wstring command =
            L"\"" + exe_directory() + L"qzagent.exe\" --ready-event " + ready_name + L" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        // CreateProcessW may write into the command line, hence the mutable string. On failure
        // process_ stays empty and ready_ false, a state that stop() and the destructor accept.
        if (!ready ||
            !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return;
        const handle thread(info.hThread);
        process_ = handle(info.hProcess);
        // The agent's process is waited for too, so an agent that exits during startup ends the
        // wait at once. The event stands first because the lowest signalled index is reported:
        // ready followed by a quick exit still counts as ready.
        const HANDLE either[] = {ready.get(), process_.get()};
        ready_ = ::WaitForMultipleObjects(2, either, FALSE, generous_ms) == WAIT_OBJECT_0;
    }
    ~launched_agent()
    {
        // Runs also after an explicit stop(): the process handle is then already signalled, so the
        // second call just returns the exit code and nothing is terminated.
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
        // The stop event is looked up by a name that carries no process id, so it is signalled
        // only while our own agent still runs.
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            const handle stop_event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name().c_str()));
            if (stop_event) ::SetEvent(stop_event.get());
        }
        // Stays STILL_ACTIVE when the wait times out, which is what tells the destructor to end
        // the process by force.
        DWORD code = STILL_ACTIVE;
        if (::WaitForSingleObject(process_.get(), generous_ms) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    handle process_;
    bool ready_ = false;
};

// What a hostile peer does in one turn.
enum class pattern : int {
    bare_open_close,
    request_then_close,
    idle_hold,
    partial_frame,
    garbage,
    pipelined_slow_reader,
    post_naming_a_request,
    valid_request,
    dribbler,
    keep_alive,
    // Not a pattern but the number of them; it has to stay last.
    count
};
constexpr const char* pattern_names[] = {
    "bare open/close",       "request then close",    "idle hold",     "partial frame", "garbage",
    "pipelined slow reader", "post naming a request", "valid request", "dribbler",      "keep-alive"};
// As --pattern names them.
constexpr const wchar_t* pattern_keys[] = {L"bare",        L"request-close", L"idle",  L"partial",  L"garbage",
                                           L"slow-reader", L"post",          L"valid", L"dribbler", L"keep-alive"};
// Catches an entry missing from either table, but not two entries in the wrong order.
static_assert(std::size(pattern_names) == static_cast<size_t>(pattern::count) &&
              std::size(pattern_keys) == static_cast<size_t>(pattern::count));

struct settings {
    double hostile_s = 0;       // a hostile soak of that long instead, when above 0
    bool play_hostile = false;  // the hostile peers' process
    uint32_t seed = 0;
    int peers = 16;
    // An index into pattern_keys; parse also uses -2 for a moment, to mark a name it has not
    // found.
    int only = -1;      // the one pattern every hostile peer plays, or -1 for all of them
    long turns = 0;     // the hostile turns in all, when above 0: the run ends with them
    int processes = 1;  // the hostile peers' processes, the peers shared among them
    // Sent before the first measurement, so what the agent allocates once on first use is not
    // counted as growth.
    long warmup = 1000;
    long requests = 50000;
    int threads = 4;
    std::wstring level = L"info";
    std::wstring drive = L"C:\\";
    double allowance_mb = 5.0;
    // Has no option of its own, unlike allowance_mb.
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
    // Must match the system's record byte for byte. In a 64-bit build it takes 24 bytes: 4 + 1 + 1
    // + 2, the 8-byte pointer, 4 for the access mask and 4 of padding.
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
    // The table's size is not known beforehand and can change between calls, so each refusal
    // retries with twice the room: 1 MiB first, 128 MiB at the eighth and last attempt. The resize
    // sits in the loop header so that continue passes through it.
    for (int attempt = 0; attempt < 8; ++attempt, table.resize(table.size() * 2)) {
        ULONG needed = 0;
        if (query(system_handle_information, table.data(), static_cast<ULONG>(table.size()), &needed) != 0) continue;
        ULONG count = 0;
        std::memcpy(&count, table.data(), sizeof count);
        // The entries hold a pointer and are aligned to it, so they begin one pointer's size in:
        // in a 64-bit build 4 bytes of padding follow the 4-byte count.
        const auto* const entries = reinterpret_cast<const entry*>(table.data() + sizeof(void*));
        // Keeps the loop below inside the buffer whatever count was reported.
        if (sizeof(void*) + size_t{count} * sizeof(entry) > table.size()) continue;
        DWORD owned = 0;
        // Both sides are cut to 16 bits, since the table holds no more: process id 70000 is looked
        // for as 4464. Each match adds 1.
        for (ULONG i = 0; i < count; ++i) owned += (entries[i].owner & 0xFFFF) == (process_id & 0xFFFF);
        return owned;
    }
    return 0;
}

// Private bytes are the commit charge: PagefileUsage is the same figure, and
// the one Wine fills in.
bool measure(HANDLE process, figures& into)
{
    // The extended structure starts with the plain one, so the cast is valid; the size passed
    // along tells the call that the longer form is there to fill.
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
        return false;
    const size_t committed = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
    // A megabyte here is 1024 * 1024 bytes, so the default allowance of 5 MB is 5,242,880 bytes.
    into.private_mb = static_cast<double>(committed) / (1024.0 * 1024.0);
    // A running process has handles, so a count of 0 is taken as "not supplied" just like a failed
    // call. A missing handle count does not make measure fail; only missing memory figures do.
    if (!::GetProcessHandleCount(process, &into.handles) || into.handles == 0)
        into.handles = handles_in_table(::GetProcessId(process));
    return true;
}

// Sends count requests over the threads; the number that failed.
long send_requests(const immunizer_client& asking, const settings& s, long count)
{
    // A shared countdown, not a fixed share per thread, so a slow sender does not hold back the
    // rest. fetch_sub returns the value before the subtraction: with 3 requests and 2 threads the
    // values 3, 2 and 1 each send one, while 0 and -1 end the threads. A count of 0 sends nothing.
    std::atomic<long> left{count};
    std::atomic<long> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < s.threads; ++t)
        senders.emplace_back([&] {
            drive_info answer{};
            while (left.fetch_sub(1) > 0)
                if (asking.immunizer().GetDriveInfo(s.drive.c_str(), &answer) != 0) ++failures;
        });
    // The senders hold references to this function's locals, so they must all have ended before it
    // returns.
    for (std::thread& sender : senders) sender.join();
    return failures.load();
}

void usage(FILE* to)
{
    std::fputs("usage: qzsoak [--warmup N] [--requests N] [--threads T] [--log-level LEVEL] [--drive DRIVE]\n"
               "             [--allowance MB]\n"
               "       qzsoak --hostile SECONDS [--seed N] [--peers P] [--threads T] [--drive DRIVE]\n"
               "             [--pattern NAME] [--turns N] [--processes K]\n"
               "Starts qzagent.exe beside it, sends N drive-info requests (default 50000) after a warm-up\n"
               "(default 1000) from T threads (default 4), and reports the agent's private bytes and handles\n"
               "after each. Exits 1 when they grew by more than the allowance (default 5 MB, 64 handles) or\n"
               "requests failed.\n"
               "--hostile: for SECONDS, P hostile peers (default 16) in a process of their own open and\n"
               "close the pipe, send half frames, garbage, requests they do not read and more, picked at\n"
               "random from the seed (printed; give it again to replay), while T normal clients ask; exits 1\n"
               "when a normal request was not answered truly in its time, or the pipe did not recover.\n"
               "--pattern: every peer plays NAME only (bare, request-close, idle, partial, garbage,\n"
               "slow-reader, post, valid, dribbler, keep-alive); --turns: the run ends after N turns in all\n"
               "on an open pipe (or SECONDS); --processes: the peers from K processes (default 1).\n",
               to);
}

bool parse(int argc, wchar_t** argv, settings& s)
{
    // Every option takes a value, so arguments are consumed in pairs and a last option without one
    // is refused. When an option is repeated, the later value wins, except that --play-hostile's
    // mode stays on once set.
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
        else if (flag == L"--hostile") s.hostile_s = std::wcstod(value, nullptr);
        else if (flag == L"--play-hostile") s.hostile_s = std::wcstod(value, nullptr), s.play_hostile = true;
        else if (flag == L"--seed") s.seed = static_cast<uint32_t>(std::wcstoul(value, nullptr, 10));
        else if (flag == L"--peers") s.peers = static_cast<int>(std::wcstol(value, nullptr, 10));
        else if (flag == L"--turns") s.turns = std::wcstol(value, nullptr, 10);
        else if (flag == L"--processes") s.processes = static_cast<int>(std::wcstol(value, nullptr, 10));
        else if (flag == L"--pattern") {
            // -2 means "no such name yet", as distinct from -1, which means that every pattern is
            // played.
            s.only = -2;
            for (size_t p = 0; p < std::size(pattern_keys); ++p)
                if (pattern_keys[p] == std::wstring(value)) s.only = static_cast<int>(p);
            if (s.only == -2) return false;
        } else return false;
    }
    // The limits also serve later code: processes <= peers gives every player process at least one
    // peer, and 16 processes stay well below the 64 handles that WaitForMultipleObjects accepts.
    // Text without digits converts to 0, so for --requests or --threads it is refused here.
    return s.warmup >= 0 && s.requests >= 1 && s.threads >= 1 && s.threads <= 64 && s.peers >= 1 && s.peers <= 512 &&
           s.hostile_s >= 0 && s.turns >= 0 && s.processes >= 1 && s.processes <= 16 && s.processes <= s.peers;
}

// ---- the hostile soak

handle open_agent_pipe()
{
    const std::wstring pipe = testbed::utf16(channel_endpoint());
    // Only a busy pipe is worth waiting for; any other error returns an empty handle at once. The
    // open is repeated after each wait because another client may take the freed instance first.
    // At four waits of up to 1 s each, a peer gives up after about 4 s.
    for (int attempt = 0; attempt < 4; ++attempt) {
        handle opened(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
        if (opened || ::GetLastError() != ERROR_PIPE_BUSY) return opened;
        ::WaitNamedPipeW(pipe.c_str(), 1000);
    }
    return handle();
}

// One overlapped transfer on pipe, waited for until patience_ms or stop; bytes moved.
DWORD transfer(HANDLE pipe, bool write, char* data, DWORD size, DWORD patience_ms, HANDLE stop)
{
    // A fresh event for each transfer. It is also set when the transfer completes at once, so the
    // wait below needs no separate path for that case.
    const handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};
    io.hEvent = event.get();
    const BOOL started =
        write ? ::WriteFile(pipe, data, size, nullptr, &io) : ::ReadFile(pipe, data, size, nullptr, &io);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return 0;
    // The transfer's event comes first, so a transfer that has finished when stop is set still
    // counts as finished and is not cancelled.
    const HANDLE either[] = {event.get(), stop};
    if (::WaitForMultipleObjects(2, either, FALSE, patience_ms) != WAIT_OBJECT_0) ::CancelIoEx(pipe, &io);
    DWORD done = 0;
    // Waiting here is required even after a cancel: the system may use io and data until the
    // operation has really ended, and both belong to callers' stack frames. A transfer that
    // completed just before the cancel still reports its bytes; a cancelled one gives 0.
    return ::GetOverlappedResult(pipe, &io, &done, TRUE) ? done : 0;
}
// Takes the bytes by value because transfer wants a mutable buffer for both directions. True means
// that all of them were written within 5 s; a partial write is false.
bool send_bytes(HANDLE pipe, std::string bytes, HANDLE stop)
{
    return transfer(pipe, true, bytes.data(), static_cast<DWORD>(bytes.size()), 5000, stop) == bytes.size();
}

// One turn of a hostile peer; stop (manual-reset) cuts every wait short.
// False when the pipe could not be opened.
bool play(pattern p, std::mt19937& random, HANDLE stop)
{
    // Both ends are included. All draws come from the peer's one generator, so adding or removing
    // a draw in any pattern shifts every later choice of that peer for the same seed.
    const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto pause = [&](int ms) { ::WaitForSingleObject(stop, static_cast<DWORD>(ms)); };
    // Closed when play returns, so each pattern ends by dropping its connection, whatever is still
    // unread or half sent.
    const handle pipe = open_agent_pipe();
    if (!pipe) return false;
    const std::string request = request_frame(1, "get_drive_info");
    char buffer[4096];
    switch (p) {
    case pattern::bare_open_close: break;
    case pattern::request_then_close: send_bytes(pipe.get(), request, stop); break;
    case pattern::idle_hold: pause(between(50, 3000)); break;
    case pattern::partial_frame:
        // Cuts after 1 to size - 1 bytes, so the frame is neither empty nor complete. The pause
        // that follows leaves the agent up to 6 s with an unfinished frame.
        send_bytes(pipe.get(), request.substr(0, static_cast<size_t>(between(1, static_cast<int>(request.size()) - 1))),
                   stop);
        pause(between(0, 6000));
        break;
    case pattern::garbage: {
        std::string junk(static_cast<size_t>(between(1, 300)), '\0');
        // Drawn as int because the standard's integer distribution is not defined for char types.
        for (char& c : junk) c = static_cast<char>(between(0, 255));
        send_bytes(pipe.get(), junk, stop);
        transfer(pipe.get(), false, buffer, sizeof(buffer), 2000, stop);
        break;
    }
    case pattern::pipelined_slow_reader: {
        // Between 20 and 300 requests go out in one write, and the answers are then taken in sips
        // of at most 64 bytes, 5 to 60 ms apart. Even 100 such reads drain no more than 6400
        // bytes, so answers can pile up on the agent's side.
        std::string many;
        for (int i = between(20, 300); i > 0; --i) many += request;
        send_bytes(pipe.get(), many, stop);
        for (int reads = between(0, 100); reads > 0 && ::WaitForSingleObject(stop, 0) == WAIT_TIMEOUT; --reads) {
            if (transfer(pipe.get(), false, buffer, static_cast<DWORD>(between(1, 64)), 2000, stop) == 0) break;
            pause(between(5, 60));
        }
        break;
    }
    // Differs from the valid request only in request_frame's first argument, 2 instead of 1. The
    // peer leaves without reading.
    case pattern::post_naming_a_request: send_bytes(pipe.get(), request_frame(2, "get_drive_info"), stop); break;
    case pattern::valid_request:
        // The reply's content is not looked at; whether answers are true is checked by the normal
        // clients in hostile_soak.
        if (send_bytes(pipe.get(), request, stop)) transfer(pipe.get(), false, buffer, sizeof(buffer), 5000, stop);
        break;
    case pattern::dribbler:
        // Four bytes at a time, with substr shortening the last piece: a frame of 10 bytes would
        // go out as 4, 4 and 2. A refused write ends the turn early.
        for (size_t at = 0; at < request.size() && ::WaitForSingleObject(stop, 0) == WAIT_TIMEOUT; at += 4) {
            if (!send_bytes(pipe.get(), request.substr(at, 4), stop)) break;
            pause(between(10, 200));
        }
        break;
    // One turn can fill the rest of the run, since it ends only on stop, a failed write or 5 s
    // without an answer.
    case pattern::keep_alive:
        // A valid request every 4 s on the one connection, for as long as it is kept.
        while (::WaitForSingleObject(stop, 0) == WAIT_TIMEOUT && send_bytes(pipe.get(), request, stop) &&
               transfer(pipe.get(), false, buffer, sizeof(buffer), 5000, stop) > 0)
            pause(4000);
        break;
    case pattern::count: break;
    }
    return true;
}

// The hostile peers' process: plays until the time is up; prints what it did.
int play_hostile(const settings& s)
{
    // Manual-reset, so one SetEvent releases every peer's current wait and stays set for the
    // checks that follow.
    const handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // One row of counters for each peer. The vector gets its full size here and must not grow
    // later, because atomics can be neither copied nor moved.
    std::vector<std::array<std::atomic<long>, static_cast<size_t>(pattern::count)>> done(static_cast<size_t>(s.peers));
    std::vector<std::thread> peers;
    std::atomic<long> turns{0};
    for (int t = 0; t < s.peers; ++t)
        peers.emplace_back([&, t] {
            // Gives each peer its own repeatable sequence: with seed 5, peers 0, 1 and 2 start
            // from 5, 7924 and 15843.
            std::mt19937 random(s.seed + static_cast<uint32_t>(t) * 7919u);
            std::uniform_int_distribution<int> pick(0, static_cast<int>(pattern::count) - 1);
            while (::WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT) {
                // Checked before a turn, not during one. Peers already playing when the limit is
                // reached still add their turn, so the total can exceed it by up to peers - 1.
                if (s.turns > 0 && turns.load() >= s.turns) {
                    ::SetEvent(stop.get());
                    break;
                }
                // With a fixed pattern nothing is drawn for the choice, so the same seed gives
                // other lengths and pauses than in a mixed run.
                const int p = s.only >= 0 ? s.only : pick(random);
                // Only a turn on an open pipe counts.
                if (play(static_cast<pattern>(p), random, stop.get())) {
                    ++done[static_cast<size_t>(t)][static_cast<size_t>(p)];
                    ++turns;
                }
            }
        });
    ::WaitForSingleObject(stop.get(), static_cast<DWORD>(s.hostile_s * 1000));
    ::SetEvent(stop.get());
    // The counters are summed after this, when no peer can change them any more.
    for (auto& peer : peers) peer.join();
    std::string line = "hostile: patterns played:";
    for (size_t p = 0; p < static_cast<size_t>(pattern::count); ++p) {
        long sum = 0;
        for (const auto& mine : done) sum += mine[p].load();
        line += std::string(p ? ", " : " ") + pattern_names[p] + " " + std::to_string(sum);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

// The pool's figure: QZ_QUORIL_MOST_PEERS as the agent reads it.
int agent_instances()
{
    // Read from this process's environment, which the agent inherits because it is started without
    // one of its own. Unset, 0 or 5000 all give 64; the instance check in hostile_soak depends on
    // this matching the agent's own reading.
    const wchar_t* const set = _wgetenv(L"QZ_QUORIL_MOST_PEERS");
    const long value = set ? std::wcstol(set, nullptr, 10) : 0;
    return value >= 1 && value <= 4096 ? static_cast<int>(value) : 64;
}

int hostile_soak(const settings& s, const immunizer_client& asking)
{
    // Asked while no hostile peer runs yet; every later answer is compared with this one.
    drive_info truth{};
    if (const uint32_t first = asking.immunizer().GetDriveInfo(s.drive.c_str(), &truth); first != 0) {
        std::fprintf(stderr, "qzsoak: the agent did not answer before the soak: %u\n", first);
        return 1;
    }
    std::printf("soak: hostile for %.0f s, seed %u (replay with --seed %u), %d hostile peers in %d process(es), "
                "playing %s%s, %d normal clients\n",
                s.hostile_s, s.seed, s.seed, s.peers, s.processes,
                s.only >= 0 ? pattern_names[s.only] : "every pattern",
                s.turns > 0 ? (", " + std::to_string(s.turns) + " turns").c_str() : "", s.threads);
    // Flushed before the players start, so the seed is on record even if the run is cut off, and
    // stands ahead of the players' own output.
    std::fflush(stdout);
    // Each process its share of the peers and turns, and a seed of its own.
    std::vector<handle> players;
    for (int k = 0; k < s.processes; ++k) {
        // The first processes take the remainder: 16 peers over 3 processes are 6, 5 and 5.
        const int peers = s.peers / s.processes + (k < s.peers % s.processes ? 1 : 0);
        std::wstring command =
            L"\"" + exe_directory() + L"qzsoak.exe\" --play-hostile " + std::to_wstring(s.hostile_s) + L" --seed " +
            std::to_wstring(s.seed + static_cast<uint32_t>(k) * 104729u) + L" --peers " + std::to_wstring(peers);
        if (s.only >= 0) command += std::wstring(L" --pattern ") + pattern_keys[s.only];
        if (s.turns > 0)
            command += L" --turns " + std::to_wstring(s.turns / s.processes + (k < s.turns % s.processes ? 1 : 0));
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            std::fprintf(stderr, "qzsoak: the hostile peers did not start: %lu\n", ::GetLastError());
            // Players already started would otherwise go on until their time is up, as closing a
            // handle does not end its process.
            for (const handle& started : players) ::TerminateProcess(started.get(), 1);
            return 1;
        }
        ::CloseHandle(info.hThread);
        players.emplace_back(info.hProcess);
    }
    std::vector<HANDLE> waits;
    // Borrowed handles: players owns them and must outlive every wait below.
    for (const handle& player : players) waits.push_back(player.get());
    const auto playing = [&] {
        // Waits for all with no timeout, so WAIT_TIMEOUT means that at least one player is still
        // running.
        return ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), TRUE, 0) == WAIT_TIMEOUT;
    };
    std::atomic<long> answered{0}, wrong{0};
    std::atomic<uint32_t> first_failure{0};
    std::atomic<long long> worst_us{0};
    std::vector<std::thread> normal;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < s.threads; ++t)
        normal.emplace_back([&] {
            while (playing()) {
                drive_info answer{};
                const auto begin = std::chrono::steady_clock::now();
                const uint32_t result = asking.immunizer().GetDriveInfo(s.drive.c_str(), &answer);
                const long long took =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
                        .count();
                long long seen = worst_us.load();
                // Raises the maximum without a lock. A failed exchange reloads seen: if took is
                // 1200 and another thread has just stored 1500, the loop ends and 1500 stays.
                while (took > seen && !worst_us.compare_exchange_weak(seen, took)) {
                }
                if (result == 0 && answer.removable == truth.removable && answer.immunized == truth.immunized) {
                    ++answered;
                } else {
                    ++wrong;
                    uint32_t none = 0;
                    // Succeeds only while the stored value is 0, so the first failure is kept and
                    // later ones are dropped. An answer that arrived but differs from truth has
                    // result 0 and is recorded as ERROR_INVALID_DATA.
                    first_failure.compare_exchange_strong(none, result ? result : ERROR_INVALID_DATA);
                }
            }
        });
    ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), TRUE, INFINITE);
    // Each client finishes the request it is in and then sees that no player is left.
    for (auto& client : normal) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("soak: %.1f s, normal requests answered truly %ld of %ld, worst latency %.1f ms%s\n", seconds,
                answered.load(), answered.load() + wrong.load(), static_cast<double>(worst_us.load()) / 1000.0,
                wrong ? (" (first failure " + std::to_string(first_failure.load()) + ")").c_str() : "");
    // Every instance listens again: as many clients at once as there are instances.
    const int instances = agent_instances();
    // Earlier connections stay open while the next is made, so no instance can be counted twice.
    std::vector<handle> held;
    for (int i = 0; i < instances; ++i) {
        handle opened;
        // More patient than open_agent_pipe: any failure is retried, with up to 30 waits of at
        // most 1 s for each instance, as the agent may still be clearing up after the last peers.
        for (int attempt = 0; attempt < 30 && !opened; ++attempt) {
            opened = handle(::CreateFileW(testbed::utf16(channel_endpoint()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            if (!opened) ::WaitNamedPipeW(testbed::utf16(channel_endpoint()).c_str(), 1000);
        }
        if (opened) held.push_back(std::move(opened));
    }
    // Nobody else can add an instance of the name while the agent runs.
    const handle forged(::CreateNamedPipeW(testbed::utf16(channel_endpoint()).c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    // Read at once, before another call can overwrite it.
    const DWORD forged_error = forged ? 0 : ::GetLastError();
    const size_t listened = held.size();
    // Gives the instances back, which the last normal request needs; listened has kept the count.
    held.clear();
    drive_info after{};
    const uint32_t last = asking.immunizer().GetDriveInfo(s.drive.c_str(), &after);
    std::printf("soak: afterwards %zu of %d instances took a client at once, another instance of the name %s, "
                "a normal request %s\n",
                listened, instances, forged ? "WAS made" : ("refused (" + std::to_string(forged_error) + ")").c_str(),
                last == 0 ? "answered" : ("failed (" + std::to_string(last) + ")").c_str());
    // answered > 0 keeps a run in which no normal request was made from passing for lack of
    // failures.
    const bool passed =
        wrong == 0 && answered > 0 && listened == static_cast<size_t>(instances) && !forged && last == 0;
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

// The newest bus records of this process (its client side of the pipe), kept
// beside the agent's log when a run fails.
std::mutex client_records_lock;
// Bounded to most_client_records by dropping the oldest, so a long run keeps its end, where a
// failure is most likely to show. Guarded by client_records_lock, since records can arrive from
// several threads.
std::deque<std::string> client_records;
constexpr size_t most_client_records = 20000;

void keep_client_records(const std::wstring& path)
{
    FILE* const out = _wfopen(path.c_str(), L"w");
    if (!out) return;
    // Held for the whole write, so a thread that reports a record meanwhile waits until the file
    // is done.
    const std::lock_guard guard(client_records_lock);
    for (const std::string& line : client_records) std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
}

}  // namespace

// The bus library hands every call it takes to this export.
extern "C" __declspec(dllexport) void quoril_testbed_observe(const char* line)
{
    // No exception may cross into the caller through this C interface; a record that cannot be
    // stored is dropped.
    try {
        char stamp[48];
        // Milliseconds since the system started, then the thread id. The longest stamp is 20 + 2 +
        // 10 + 2 = 34 characters, which fits the buffer.
        std::snprintf(stamp, sizeof stamp, "%llu [%lu] ", static_cast<unsigned long long>(::GetTickCount64()),
                      ::GetCurrentThreadId());
        std::string kept = stamp + std::string(line ? line : "");
        const std::lock_guard guard(client_records_lock);
        if (client_records.size() >= most_client_records) client_records.pop_front();
        client_records.push_back(std::move(kept));
    } catch (...) {
    }
}

int wmain(int argc, wchar_t** argv)
{
    settings s;
    // Handled before parse, which would refuse an option without a value.
    if (argc == 2 && (std::wstring(argv[1]) == L"--help" || std::wstring(argv[1]) == L"-h")) {
        usage(stdout);
        return 0;
    }
    if (!parse(argc, argv, s)) {
        usage(stderr);
        return ERROR_INVALID_PARAMETER;
    }
    // Must come before the agent is launched: a player process attacks the agent its parent
    // started and needs none of its own.
    if (s.play_hostile) return play_hostile(s);
    // A seed of 0 stands for "none given", and the lowest bit is set so that a drawn seed cannot
    // be 0 either.
    if (s.hostile_s > 0 && s.seed == 0) s.seed = static_cast<uint32_t>(std::random_device{}()) | 1u;
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring log = std::wstring(temp) + L"qzsoak_" + std::to_wstring(::GetCurrentProcessId()) + L".log";
    // Declared before the client object, so on every return the client is destroyed first and the
    // agent after it.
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
    if (s.hostile_s > 0) {
        const int result = hostile_soak(s, asking);
        // Stopped before its log is deleted or kept, so the agent is no longer writing to it.
        agent.stop();
        if (result == 0) {
            ::DeleteFileW(log.c_str());
            ::DeleteFileW((log + L".1").c_str());
        } else {
            keep_client_records(log + L".client");
            std::printf("soak: the agent's log is kept in %ls, this side's bus records in %ls.client\n", log.c_str(),
                        log.c_str());
        }
        return result;
    }
    std::printf("soak: agent at %ls level, %d threads asking %ls\n", s.level.c_str(), s.threads, s.drive.c_str());
    // Warm-up failures count towards the verdict as well, although warm-up growth does not.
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
    // Converted to signed before subtracting, as the counts are unsigned: going from 64 handles to
    // 60 must give -4, not a huge number.
    const long more_handles = static_cast<long>(after.handles) - static_cast<long>(before.handles);
    // Growth equal to the allowance still passes, and so does shrinking, but a single failed
    // request does not.
    const bool flat = grown <= s.allowance_mb && more_handles <= s.handle_allowance && failures == 0;
    std::printf("soak: %s (allowance %.1f MB, %ld handles)\n", flat ? "flat" : "NOT flat", s.allowance_mb,
                s.handle_allowance);
    agent.stop();
    ::DeleteFileW(log.c_str());
    ::DeleteFileW((log + L".1").c_str());
    return flat ? 0 : 1;
}
