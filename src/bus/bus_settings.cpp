#include "bus/bus_settings.h"

#include <new>

#include "immunizer/drive_action_messages.h"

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
BOOL WINAPI get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS type, void* buffer, DWORD size,
                                  DWORD* needed)
{
    return ::GetTokenInformation(token, type, buffer, size, needed);
}
BOOL WINAPI convert_sid_to_string(PSID sid, char** text) { return ::ConvertSidToStringSidA(sid, text); }
HLOCAL WINAPI local_free(HLOCAL memory) { return ::LocalFree(memory); }
BOOL WINAPI close_handle(HANDLE handle) { return ::CloseHandle(handle); }

}  // namespace

const sid_api& platform_sid_api() noexcept
{
    static constexpr sid_api api{open_process,          open_process_token, get_token_information,
                                 convert_sid_to_string, local_free,         close_handle};
    return api;
}

std::string compute_user_sid(const sid_api& api) noexcept
{
    std::string sid;
    HANDLE process = api.open_process(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
    HANDLE token = nullptr;
    void* buffer = nullptr;
    char* text = nullptr;
    if (process && api.open_process_token(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        const BOOL sized = api.get_token_information(token, TokenUser, nullptr, 0, &size);
        if ((sized || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) && size != 0) {
            buffer = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
            if (buffer && api.get_token_information(token, TokenUser, buffer, size, &size) &&
                api.convert_sid_to_string(static_cast<TOKEN_USER*>(buffer)->User.Sid, &text) && text) {
                try {
                    sid = text;
                } catch (const std::bad_alloc&) {
                    sid.clear();
                }
            }
        }
    }
    if (text) api.local_free(text);
    if (buffer) ::HeapFree(::GetProcessHeap(), 0, buffer);
    if (token) api.close_handle(token);
    if (process) api.close_handle(process);
    return sid;
}

const std::string& user_sid_string() noexcept
{
    static const std::string sid = compute_user_sid(platform_sid_api());
    return sid;
}

std::string explorer_pipe_path(const std::string& user_sid)
{
    std::string path = explorer_pipe_prefix;
    path += '\\';
    path += user_sid;
    return path;
}

bus_settings make_explorer_bus_settings()
{
    using immunizer::drive_actions::channel_name;
    bus_settings settings;
    settings.app = explorer_application;
    settings.first_switch = true;
    settings.channels.emplace_back(channel_name);

    bus_endpoint endpoint;
    endpoint.name = explorer_pipe_path(user_sid_string());
    endpoint.parameter = int32_t{1};
    endpoint.channel_list = std::vector<owned_endpoint_channel>{
        owned_endpoint_channel{channel_name, explorer_channel_kind, explorer_channel_owner}};
    settings.endpoints.push_back(std::move(endpoint));

    settings.second_switch = true;
    return settings;
}

}  // namespace qz::bus
