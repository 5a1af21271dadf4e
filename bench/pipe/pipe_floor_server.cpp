// The floor's server: a raw named pipe in byte mode, one instance and one
// thread per client, that answers each request frame with a reply frame of the
// transport's sizes; with --drive it first does the service's drive queries.
// It ends once --clients clients have come and gone.
//   pipe_floor_server --pipe NAME --clients N [--drive C:\]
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
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring flag = argv[i];
        if (flag == L"--pipe") name = argv[i + 1];
        else if (flag == L"--clients") clients = std::stoi(argv[i + 1]);
        else if (flag == L"--drive") drive = argv[i + 1];
    }
    if (name.empty() || clients < 1) {
        std::fputs("usage: pipe_floor_server --pipe NAME --clients N [--drive C:\\]\n", stderr);
        return 87;
    }
    const std::string reply = pipe_floor::reply_bytes();
    std::vector<std::thread> served;
    for (int c = 0; c < clients; ++c) {
        qz::framework::unique_handle pipe(
            ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr));
        if (!pipe) return static_cast<int>(::GetLastError());
        if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
            return static_cast<int>(::GetLastError());
        served.emplace_back(serve, std::move(pipe), drive, reply);
    }
    for (auto& t : served) t.join();
    return 0;
}
