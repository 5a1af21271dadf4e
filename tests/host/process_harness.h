#pragma once
// The programs of the bin folder (the agent qzagent.exe and the command-line
// client qzusbiz.exe) as processes of their own, their output in files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host_common.h"
#include "qzusbizcomm/result_codes.h"
#include "waits.h"

namespace qz_host_tests {

using namespace qz_host;
using qz::result::not_sent;
using qz::testing::generous_ms;

inline std::wstring temp_file(const wchar_t* stem)
{
    static std::atomic<int> counter{0};
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"qzhost_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(++counter) + L"_" + stem;
}

// The file's text, lines ending in "\n".
inline std::string read_file(const std::wstring& path)
{
    std::ifstream in(testbed::utf8(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string result = text.str();
    result.erase(std::remove(result.begin(), result.end(), '\r'), result.end());
    return result;
}

inline handle inheritable_file(const std::wstring& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    return handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A program of the bin folder (or one named by its full path), started with its
// output in files (or its stdout on the inheritable handle given).
struct program {
    handle process;
    std::wstring out_file, err_file;
    DWORD start_error = 0;  // why CreateProcess failed, when it did

    program(const std::wstring& name, const std::wstring& arguments, HANDLE output = nullptr)
    {
        program& p = *this;
        p.out_file = temp_file(L"out.txt");
        p.err_file = temp_file(L"err.txt");
        const handle out = inheritable_file(p.out_file);
        const handle err = inheritable_file(p.err_file);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = output ? output : out.get();
        startup.hStdError = err.get();
        const bool full_path = name.find(L'\\') != std::wstring::npos;
        std::wstring command = L"\"" + (full_path ? name : exe_directory() + name) + L"\" " + arguments;
        PROCESS_INFORMATION info{};
        // Wine's process creation fails now and then with ERROR_INTERNAL_ERROR on a heavily loaded
        // machine before the program runs at all; that says nothing about the program, so try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &info)) {
                const handle thread(info.hThread);
                p.process = handle(info.hProcess);
                p.start_error = 0;
                break;
            }
            p.start_error = ::GetLastError();
            if (p.start_error != ERROR_INTERNAL_ERROR) break;
            ::Sleep(200);
        }
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;
    // The exit code once it ended; STILL_ACTIVE when it did not start or end in time.
    DWORD wait() const
    {
        if (!process || ::WaitForSingleObject(process.get(), generous_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(process.get(), &code);
        return code;
    }
    std::string out() const { return read_file(out_file); }
    std::string err() const { return read_file(err_file); }
    ~program()
    {
        if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process.get(), 1);
        if (!out_file.empty()) ::DeleteFileW(out_file.c_str());
        if (!err_file.empty()) ::DeleteFileW(err_file.c_str());
    }
};

struct cli_result {
    DWORD code;
    std::string out, err;
    DWORD start_error;
};
// A program of the bin folder, run to its end.
inline cli_result run_program(const std::wstring& name, const std::wstring& arguments)
{
    const program p(name, arguments);
    const DWORD code = p.wait();
    return {code, p.out(), p.err(), p.start_error};
}
inline cli_result qzusbiz(const std::wstring& arguments) { return run_program(L"qzusbiz.exe", arguments); }

// qzagent.exe, ready to serve; stopped (or killed) by the test.
class agent {
public:
    explicit agent(const std::wstring& extra = L"")
        : log_(temp_file(L"agent.log")), ready_name_(L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".ready")
    {
        // Its log holds its own records only, also after an agent whose log was kept.
        ::DeleteFileW(log_.c_str());
        const handle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str()));
        process_ = std::make_unique<program>(
            L"qzagent.exe", L"--log \"" + log_ + L"\" --log-level trace --ready-event " + ready_name_ + L" " + extra);
        if (!process_->process) return;
        const HANDLE either[] = {ready.get(), process_->process.get()};
        ready_ = ::WaitForMultipleObjects(2, either, FALSE, generous_ms) == WAIT_OBJECT_0;
    }
    ~agent()
    {
        stop();
        // Kept for a look when the case failed.
        if (!::testing::Test::HasFailure()) ::DeleteFileW(log_.c_str());
    }

    bool ready() const noexcept { return ready_; }
    DWORD pid() const noexcept { return ::GetProcessId(process_->process.get()); }
    const std::wstring& log_file() const noexcept { return log_; }
    bool running() const noexcept { return ::WaitForSingleObject(process_->process.get(), 0) == WAIT_TIMEOUT; }
    // "qzagent stop"; the agent's exit code.
    DWORD stop()
    {
        if (!running()) return process_->wait();
        const program stopper(L"qzagent.exe", L"stop");
        stopper.wait();
        return process_->wait();
    }
    void kill() { ::TerminateProcess(process_->process.get(), 9); }
    // The exit code of an agent that ends by itself.
    DWORD exit_code() const { return process_->wait(); }
    std::string log() const { return read_file(log_); }
    std::string out() const { return process_->out() + process_->err(); }

private:
    std::wstring log_;
    std::wstring ready_name_;
    std::unique_ptr<program> process_;
    bool ready_ = false;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until FILE has TEXT in it: woken by changes in its folder, and looking
// again now and then in case one went unseen.
inline bool wait_for_text(const std::wstring& file, const std::string& text)
{
    const handle changed(::FindFirstChangeNotificationW(file.substr(0, file.find_last_of(L'\\')).c_str(), FALSE,
                                                        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
    const ULONGLONG until = ::GetTickCount64() + generous_ms;
    while (!contains(read_file(file), text)) {
        if (::GetTickCount64() > until) return false;
        if (changed && ::WaitForSingleObject(changed.get(), 100) == WAIT_OBJECT_0)
            ::FindNextChangeNotification(changed.get());
        else if (!changed) ::Sleep(100);
    }
    return true;
}

}  // namespace qz_host_tests
