#pragma once
// What both programs of the testbed's host share: where they live, the
// drive-action channel's endpoint of this user, and Windows texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "factory_owners.h"
#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "platform_text.h"
#include "qzusbizcomm/drive_action_channel.h"
#include "qzusbizcomm/interfaces.h"

namespace qz_host {

inline constexpr const char* channel_name = qz::drive_action_channel::name;
inline constexpr const char* owner_name = qz::drive_action_channel::owner;
using qz::drive_action_channel::pipe_prefix;

// What the agent serves on the channel: the module's requests and posts, and
// a request of its own that asks for its status.
inline constexpr const auto& channel_requests = qz::drive_action_channel::requests;
inline constexpr const auto& channel_posts = qz::drive_action_channel::posts;
inline constexpr const char* status_module = "qzagent";
inline constexpr const char* status_method = "get_agent_status";
// The reply's text key holding the status as a JSON object.
inline constexpr const char* status_key = "status";

// Holds a library loaded; finds its exports by name.
class library {
public:
    library() noexcept = default;
    explicit library(const std::wstring& path) noexcept : module_(::LoadLibraryW(path.c_str())) {}

    explicit operator bool() const noexcept { return static_cast<bool>(module_); }
    HMODULE get() const noexcept { return module_.get(); }
    template <class Fn>
    Fn find(const char* name) const noexcept
    {
        return module_ ? qz::framework::proc<Fn>(module_, name) : nullptr;
    }

private:
    qz::framework::unique_module module_;
};

using handle = qz::framework::unique_handle;

// The executable's folder, ending in a backslash.
inline std::wstring exe_directory()
{
    std::wstring path(32767, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The string SID of this process's user; empty when the token cannot be read.
inline std::string user_sid() { return testbed::user_sid(); }

// The pipe the agent serves the channel on, as the client's configuration names it.
inline std::string channel_endpoint() { return std::string(pipe_prefix) + "\\" + user_sid(); }

// Whether a server listens on this user's pipe: an agent that runs, even
// when it is too busy to answer.
inline bool agent_pipe_exists()
{
    const std::wstring pipe = testbed::utf16(channel_endpoint());
    return ::WaitNamedPipeW(pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The event that tells this user's agent to stop.
inline std::wstring stop_event_name() { return L"Local\\qzagent.stop." + testbed::utf16(user_sid()); }
// The mutex that this user's agent owns while it runs.
inline std::wstring alive_mutex_name() { return L"Local\\qzagent.alive." + testbed::utf16(user_sid()); }

// "The system cannot find the file specified." for 2, without the line break.
inline std::string windows_text(uint32_t code)
{
    qz::framework::unique_local<char> text;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(text.put()), 0, nullptr);
    std::string result = length && text ? std::string(text.get(), length) : std::string();
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result.empty() ? "error " + std::to_string(code) : result;
}

// The module's "usb_immunizer_client": created, Init, used, UnInit, destroyed.
class immunizer_client {
public:
    immunizer_client()
        : object_((exe_directory() + L"qzusbizcomm.dll").c_str(), L"usb_immunizer_client", qz::IID_IQzBaseInterface,
                  &qz::IID_IServPlugin)
    {
        status_ = object_.status();
        if (!object_) return;
        immunizer_ = static_cast<IUsbImmunizer*>(object_->GetInterface(&qz::IID_IUsbImmunizer));
        if (!immunizer_) {
            status_ = ERROR_NOT_FOUND;
            return;
        }
        status_ = object_->Init(nullptr);
        initialised_ = status_ == 0;
    }
    // UnInit; then the object goes back and the library is freed.
    ~immunizer_client()
    {
        if (initialised_) object_->UnInit();
    }
    immunizer_client(const immunizer_client&) = delete;
    immunizer_client& operator=(const immunizer_client&) = delete;

    // 0 once Init succeeded.
    uint32_t status() const noexcept { return status_; }
    bool ready() const noexcept { return status_ == 0; }
    IUsbImmunizer& immunizer() const noexcept { return *immunizer_; }

private:
    testbed::factory_object<IServPlugin> object_;
    IUsbImmunizer* immunizer_ = nullptr;
    uint32_t status_ = 0;
    bool initialised_ = false;
};

}  // namespace qz_host
