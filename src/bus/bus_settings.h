#pragma once
// The settings of the bus application this module configures.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "framework/win32.h"
#include "qzusbizcomm/drive_action_channel.h"

namespace qz::bus {

struct endpoint_channel {
    std::string name;
    int32_t kind = 0;
};

struct owned_endpoint_channel {
    std::string name;
    int32_t kind = 0;
    std::string owner;
};

struct bus_endpoint {
    std::string name;  // the endpoint's address, a pipe path
    std::variant<int32_t, std::string> parameter;
    std::variant<std::vector<endpoint_channel>, std::vector<owned_endpoint_channel>> channel_list;
};

struct bus_settings {
    std::string app;
    bool first_switch = false;
    std::vector<std::string> channels;
    std::vector<bus_endpoint> endpoints;
    bool second_switch = false;
};

inline constexpr char explorer_application[] = "explorer";
static_assert(sizeof(drive_action_channel::pipe_prefix) - 1 == 38, "the fixed part of the pipe path");

// "explorer" with the drive-action channel and the user's pipe endpoint.
// Throws only std::bad_alloc.
bus_settings make_explorer_bus_settings();

// The prefix, a backslash and the SID (which may be empty).
std::string explorer_pipe_path(const std::string& user_sid);

// The current user's string SID, computed on first use and kept for the
// process; empty (for good) when the token cannot be read.
const std::string& user_sid_string() noexcept;

// The platform calls of the SID lookup; a table so that a test can make them fail.
struct sid_api {
    HANDLE(WINAPI* open_process)(DWORD access, BOOL inherit, DWORD process_id);
    BOOL(WINAPI* open_process_token)(HANDLE process, DWORD access, HANDLE* token);
    BOOL(WINAPI* get_token_information)
    (HANDLE token, TOKEN_INFORMATION_CLASS type, void* buffer, DWORD size, DWORD* needed);
    BOOL(WINAPI* convert_sid_to_string)(PSID sid, char** text);
    HLOCAL(WINAPI* local_free)(HLOCAL memory);
    BOOL(WINAPI* close_handle)(HANDLE handle);
};

const sid_api& platform_sid_api() noexcept;

// One lookup through api, giving back what it obtained; empty on any failure.
std::string compute_user_sid(const sid_api& api) noexcept;

}  // namespace qz::bus
