// The floor's client: --threads threads, each on its own instance of the
// floor server's pipe, send the transport's drive query and wait for its reply,
// --requests in all; or, with --drive-only, the service's drive queries alone,
// without any pipe. Prints the summary line of "qzusbiz bench".
// --message reads the pipe in message mode (the server's must be one); with
// --latencies every request's latency goes to that file.
//   pipe_floor_client --pipe NAME --requests R --threads T [--drive C:\] [--message] [--latencies FILE]
//   pipe_floor_client --drive-only --requests R --threads T [--drive C:\] [--latencies FILE]
#include <atomic>
#include <thread>

#include "floor_common.h"

namespace {

qz::framework::unique_handle connect(const std::wstring& name, bool message)
{
    // The server makes one instance at a time: wait for this one's turn.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        qz::framework::unique_handle pipe(
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe && message) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) pipe.reset();
            return pipe;
        }
        if (pipe || std::chrono::steady_clock::now() > until) return pipe;
        if (!::WaitNamedPipeW(name.c_str(), 1000)) ::Sleep(5);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring name, drive = L"C:\\", latencies_file;
    int requests = 1000, threads = 1;
    bool drive_only = false, message = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring flag = argv[i];
        const bool has_value = i + 1 < argc;
        if (flag == L"--drive-only") drive_only = true;
        else if (flag == L"--message") message = true;
        else if (flag == L"--latencies" && has_value) latencies_file = argv[++i];
        else if (flag == L"--pipe" && has_value) name = argv[++i];
        else if (flag == L"--requests" && has_value) requests = std::stoi(argv[++i]);
        else if (flag == L"--threads" && has_value) threads = std::stoi(argv[++i]);
        else if (flag == L"--drive" && has_value) drive = argv[++i];
    }
    if ((name.empty() && !drive_only) || requests < 1 || threads < 1) {
        std::fputs(
            "usage: pipe_floor_client (--pipe NAME [--message] | --drive-only) --requests R --threads T [--drive C:\\] "
            "[--latencies FILE]\n",
            stderr);
        return 87;
    }
    const std::string request = pipe_floor::request_bytes(drive);
    std::vector<qz::framework::unique_handle> pipes;
    if (!drive_only)
        for (int t = 0; t < threads; ++t) {
            pipes.push_back(connect(name, message));
            if (!pipes.back()) {
                std::fprintf(stderr, "pipe_floor_client: cannot connect (%lu)\n", ::GetLastError());
                return 1236;
            }
        }
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            const int share = requests / threads + (t < requests % threads ? 1 : 0);
            workers.emplace_back([&, t, share] {
                auto& mine = latencies[static_cast<size_t>(t)];
                std::string body;
                for (int i = 0; i < share; ++i) {
                    const auto begin = std::chrono::steady_clock::now();
                    bool ok = false;
                    if (drive_only) {
                        ok = pipe_floor::query_drive(drive);
                    } else {
                        const HANDLE pipe = pipes[static_cast<size_t>(t)].get();
                        ok = pipe_floor::write_all(pipe, request) && pipe_floor::read_frame(pipe, body);
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
                    if (!ok) ++failures;
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pipes.clear();
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    if (!latencies_file.empty() && !pipe_floor::write_latencies(latencies_file, all)) {
        std::fputs("pipe_floor_client: cannot write the latencies\n", stderr);
        return 29;  // ERROR_WRITE_FAULT
    }
    pipe_floor::print_summary(requests, threads, seconds, std::move(all), failures.load());
    return failures.load() ? 1 : 0;
}
