/*
 * Builds the settings of the explorer application, whose pipe endpoint carries the current user's
 * string SID. The SID is read from the process token through a table of platform calls, and the
 * holders of the lookup give handles and text back through that same table. A failed lookup yields
 * an empty string and does not stop the settings from being built.
 */
#include "bus/bus_settings.h"

#include <new>

#include "framework/unique_resource.h"

namespace qz::bus {

namespace {

HANDLE WINAPI open_process(DWORD access, BOOL inherit, DWORD process_id)
{
    return ::OpenProcess(access, inherit, process_id);
}
BOOL WINAPI open_process_token(HANDLE process, DWORD access, HANDLE* token)
{
    return ::OpenProcessToken(process, access, token);
}
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS type, void* buffer, DWORD size, DWORD* needed)
{
    return ::GetTokenInformation(token, type, buffer, size, needed);
}
BOOL WINAPI convert_sid_to_string(PSID sid, char** text) { return ::ConvertSidToStringSidA(sid, text); }
HLOCAL WINAPI local_free(HLOCAL memory) { return ::LocalFree(memory); }
BOOL WINAPI close_handle(HANDLE handle) { return ::CloseHandle(handle); }

// Gives back through the lookup's table, so that a test sees every give-back.
template <class Handle, auto sid_api::*give_back>
struct given_back_through {
    using handle = Handle;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    void close(handle value) const noexcept { (api->*give_back)(value); }
    // Must be set even in a holder that starts empty, since close goes through it once a handle
    // has been put in.
    const sid_api* api = nullptr;
};

}  // namespace

const sid_api& platform_sid_api() noexcept
{
    // The initialisers are positional and must follow the field order of sid_api.
    static constexpr sid_api api{open_process,          open_process_token, get_token_information,
                                 convert_sid_to_string, local_free,         close_handle};
    return api;
}

std::string compute_user_sid(const sid_api& api) noexcept
{
    using process_handle = framework::unique_resource<given_back_through<HANDLE, &sid_api::close_handle>>;
    using sid_text = framework::unique_resource<given_back_through<char*, &sid_api::local_free>>;
    // Declared in the order obtained: given back in reverse (text, buffer, token, process).
    const process_handle process(api.open_process(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId()), {&api});
    if (!process) return {};
    process_handle token(nullptr, {&api});
    if (!api.open_process_token(process.get(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    // Asks only for the size: without a buffer the call is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER and to fill size. No other platform call may come before
    // GetLastError, or the error could be overwritten.
    const BOOL sized = api.get_token_information(token.get(), TokenUser, nullptr, 0, &size);
    if ((!sized && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) || size == 0) return {};
    // Allocated by the reported byte count, not by sizeof(TOKEN_USER), because the SID that
    // User.Sid points to lies in the same block. The buffer must therefore live until the
    // conversion is done.
    const framework::unique_heap<TOKEN_USER> buffer(
        static_cast<TOKEN_USER*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size)));
    if (!buffer || !api.get_token_information(token.get(), TokenUser, buffer.get(), size, &size)) return {};
    // ConvertSidToStringSidA allocates the text with LocalAlloc, hence the local_free policy.
    sid_text text(nullptr, {&api});
    if (!api.convert_sid_to_string(buffer.get()->User.Sid, text.put()) || !text) return {};
    try {
        return std::string(text.get());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

const std::string& user_sid_string() noexcept
{
    // Initialisation of a local static runs once even when several threads arrive together.
    static const std::string sid = compute_user_sid(platform_sid_api());
    return sid;
}

std::string explorer_pipe_path(const std::string& user_sid)
{
    // For the SID S-1-5-18 the result is the prefix followed by "\S-1-5-18"; an empty SID leaves
    // the path ending in the backslash.
    std::string path = drive_action_channel::pipe_prefix;
    path += '\\';
    path += user_sid;
    return path;
}

bus_settings make_explorer_bus_settings()
{
    bus_settings settings;
    settings.app = explorer_application;
    settings.first_switch = true;
    settings.channels.emplace_back(drive_action_channel::name);

    bus_endpoint endpoint;
    endpoint.name = explorer_pipe_path(user_sid_string());
    endpoint.parameter = int32_t{1};
    // Choosing the owned form means next_owned_endpoint_channel reports this entry and
    // next_endpoint_channel finds none.
    endpoint.channel_list = std::vector<owned_endpoint_channel>{
        owned_endpoint_channel{drive_action_channel::name, drive_action_channel::kind, drive_action_channel::owner}};
    settings.endpoints.push_back(std::move(endpoint));

    settings.second_switch = true;
    return settings;
}

}  // namespace qz::bus
