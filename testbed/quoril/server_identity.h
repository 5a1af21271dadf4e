#pragma once
// Whom a peer lets serve its pipe: a process of the peer's own user, or the
// system. Anybody else who took the pipe's name first would see every request
// and could answer it as it liked, so nothing is sent to it.
#include <cstdint>
#include <string>

#include "framework/win32.h"

namespace quoril_testbed {

inline constexpr const wchar_t* system_sid = L"S-1-5-18";

// 0 when the pipe's server, running as server_sid (empty: its process or its
// user could not be found), may be sent to by a peer running as own_sid;
// ERROR_ACCESS_DENIED otherwise.
inline uint32_t server_refusal(const std::wstring& server_sid, const std::wstring& own_sid) noexcept
{
    if (server_sid.empty() || own_sid.empty()) return ERROR_ACCESS_DENIED;
    return server_sid == own_sid || server_sid == system_sid ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace quoril_testbed
