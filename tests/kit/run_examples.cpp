// run_examples.exe <drive root>: runs the example hosts that lie beside it.
// Starts proxy_host.exe, waits until it says it serves, runs
// "client_host.exe <drive root> immunize" against it, then ends the proxy host
// by closing its input. Both hosts' output goes to this program's output;
// the exit code is 0 only when both hosts exited with 0.
#include <cstdio>
#include <string>

#include "framework/unique_resource.h"
#include "framework/win32.h"

namespace {

constexpr DWORD generous_ms = 120000;

using handle = qz::framework::unique_handle;

std::wstring beside_me(const wchar_t* file)
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\') + 1) + file;
}

// A child process with the given standard handles (inheritable ones).
handle start(std::wstring command_line, HANDLE input, HANDLE output)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        std::printf("run_examples: cannot start %ls: error %lu\n", command_line.c_str(), ::GetLastError());
        return handle();
    }
    const handle thread(process.hThread);
    return handle(process.hProcess);
}

// The exit code, or -1 when the process did not end in time.
long wait_exit(HANDLE process)
{
    if (::WaitForSingleObject(process, generous_ms) != WAIT_OBJECT_0) {
        ::TerminateProcess(process, 1);
        return -1;
    }
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
}

// Echoes the proxy host's output and signals once it serves.
struct proxy_output {
    HANDLE pipe;
    HANDLE serving;
    std::string text;

    static DWORD WINAPI echo(void* self) noexcept
    {
        auto& output = *static_cast<proxy_output*>(self);
        char buffer[512];
        DWORD read = 0;
        while (::ReadFile(output.pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
            std::fwrite(buffer, 1, read, stdout);
            std::fflush(stdout);
            output.text.append(buffer, read);
            if (output.text.find("serving") != std::string::npos) ::SetEvent(output.serving);
        }
        return 0;
    }
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fputs("usage: run_examples <drive root>\n", stderr);
        return 87;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE ends[4] = {};
    if (!::CreatePipe(&ends[0], &ends[1], &inherit, 0) || !::CreatePipe(&ends[2], &ends[3], &inherit, 0)) return 1;
    handle input_read(ends[0]), input_write(ends[1]), output_read(ends[2]), output_write(ends[3]);
    // Our own ends stay with us.
    ::SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);

    const handle proxy = start(L"\"" + beside_me(L"proxy_host.exe") + L"\"", input_read.get(), output_write.get());
    input_read.reset();
    output_write.reset();  // the pipe ends when the proxy host does
    if (!proxy) return 1;
    const handle serving(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    proxy_output output{output_read.get(), serving.get(), {}};
    const handle echo(::CreateThread(nullptr, 0, &proxy_output::echo, &output, 0, nullptr));

    long client_exit = -1;
    const HANDLE ready_or_gone[] = {serving.get(), proxy.get()};
    if (::WaitForMultipleObjects(2, ready_or_gone, FALSE, generous_ms) == WAIT_OBJECT_0) {
        const handle client = start(L"\"" + beside_me(L"client_host.exe") + L"\" " + argv[1] + L" immunize",
                                    ::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE));
        if (client) client_exit = wait_exit(client.get());
    } else {
        std::puts("run_examples: the proxy host did not start serving");
    }
    input_write.reset();  // the end of the proxy host's input: it stops
    const long proxy_exit = wait_exit(proxy.get());
    if (echo) ::WaitForSingleObject(echo.get(), generous_ms);
    std::printf("run_examples: client_host exited with %ld, proxy_host with %ld\n", client_exit, proxy_exit);
    return client_exit == 0 && proxy_exit == 0 ? 0 : 1;
}
