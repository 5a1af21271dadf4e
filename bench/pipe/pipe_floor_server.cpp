// The floor's server: a raw named pipe in byte mode (message mode with
// --message), one instance and one thread per client, that answers each request frame with a reply frame of the
// transport's sizes; with --drive it first does the service's drive queries.
// It ends once --clients clients have come and gone.
//   pipe_floor_server --pipe NAME --clients N [--drive C:\] [--message]
#include <thread>
#include <utility>

#include "floor_common.h"

namespace {

void serve(const qz::framework::unique_handle pipe, const std::wstring& drive, const std::string& reply)
{
    std::string body;
    while (pipe_floor::read_frame(pipe.get(), body)) {
        if (!drive.empty()) pipe_floor::query_drive(drive);
        if (!pipe_floor::write_all(pipe.get(), reply)) break;
    }
    ::DisconnectNamedPipe(pipe.get());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring name, drive;
    int clients = 1;
    bool message = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring flag = argv[i];
        const bool has_value = i + 1 < argc;
        if (flag == L"--message") message = true;
        else if (flag == L"--pipe" && has_value) name = argv[++i];
        else if (flag == L"--clients" && has_value) clients = std::stoi(argv[++i]);
        else if (flag == L"--drive" && has_value) drive = argv[++i];
    }
    const DWORD mode = message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    if (name.empty() || clients < 1) {
        std::fputs("usage: pipe_floor_server --pipe NAME --clients N [--drive C:\\] [--message]\n", stderr);
        return 87;
    }
    const std::string reply = pipe_floor::reply_bytes();
    std::vector<std::thread> served;
    for (int c = 0; c < clients; ++c) {
        qz::framework::unique_handle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, mode | PIPE_WAIT,
                                                             PIPE_UNLIMITED_INSTANCES, pipe_floor::frame_buffer_size,
                                                             pipe_floor::frame_buffer_size, 0, nullptr));
        if (!pipe) return static_cast<int>(::GetLastError());
        if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
            return static_cast<int>(::GetLastError());
        served.emplace_back(serve, std::move(pipe), drive, reply);
    }
    for (auto& t : served) t.join();
    return 0;
}
