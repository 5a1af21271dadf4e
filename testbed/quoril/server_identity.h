#pragma once
// Whom a peer lets serve its pipe: the agent, running as the peer's own user
// or as the system. Anybody else who took the pipe's name first would see
// every request and could answer it as it liked, so nothing is sent to it.
// The agent is known by its image: qzagent.exe in the bus library's own
// folder, or the file that QZ_QUORIL_AGENT_IMAGE names.
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "framework/win32.h"

namespace quoril_testbed {

inline constexpr const wchar_t* system_sid = L"S-1-5-18";

// 0 when the pipe's server, running as server_sid (empty: its process or its
// user could not be found), may be sent to by a peer running as own_sid;
// ERROR_ACCESS_DENIED otherwise.
inline uint32_t server_refusal(const std::wstring& server_sid, const std::wstring& own_sid) noexcept
{
    // Not knowing this user, trust nobody; an unknown server is nobody known.
    if (own_sid.empty()) return ERROR_ACCESS_DENIED;
    return server_sid == own_sid || server_sid == system_sid ? 0 : ERROR_ACCESS_DENIED;
}

// Paths as Windows compares them: without regard to case.
inline bool same_path(const std::wstring& a, const std::wstring& b) noexcept
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// The user check, then the image: server_image (empty: unknown) must be one
// of agent_images. ERROR_ACCESS_DENIED for any other server.
inline uint32_t server_refusal(const std::wstring& server_sid, const std::wstring& own_sid,
                               const std::wstring& server_image, const std::vector<std::wstring>& agent_images) noexcept
{
    if (const uint32_t refused = server_refusal(server_sid, own_sid)) return refused;
    // An unknown image matches nothing, not even an empty setting.
    if (server_image.empty()) return ERROR_ACCESS_DENIED;
    for (const std::wstring& agent : agent_images)
        if (same_path(server_image, agent)) return 0;
    return ERROR_ACCESS_DENIED;
}

}  // namespace quoril_testbed
