#pragma once
// What the floor programs share: the frames they exchange, laid out as the
// bus's pipe transport lays out a drive query and its reply, and the summary
// line that "qzusbiz bench" prints, so that one runner reads all of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/drive_action_channel.h"
#include "wire.h"

namespace pipe_floor {

inline std::string request_bytes(const std::wstring& drive)
{
    using namespace quoril_testbed;
    namespace channel = qz::drive_action_channel;
    return wire::encode(wire::frame{wire::frame_kind::send,
                                    1,
                                    channel::name,
                                    {{channel::key::module, std::string(channel::module_name)},
                                     {channel::key::method, std::string(channel::request::get_drive_info)},
                                     {channel::key::version, channel::protocol_version},
                                     {channel::key::path, drive}}});
}

inline std::string reply_bytes()
{
    using namespace quoril_testbed;
    namespace channel = qz::drive_action_channel;
    return wire::encode(wire::frame{wire::frame_kind::reply,
                                    1,
                                    channel::name,
                                    {{channel::key::error, int64_t{0}},
                                     {channel::key::removable, int64_t{0}},
                                     {channel::key::immunized, int64_t{0}}}});
}

// The drive work of the service's get_drive_info: the drive's type and its guard file.
inline bool query_drive(const std::wstring& root)
{
    const UINT type = ::GetDriveTypeW(root.c_str());
    const DWORD guard = ::GetFileAttributesW((root + L"autorun.inf").c_str());
    return type != DRIVE_NO_ROOT_DIR || guard != INVALID_FILE_ATTRIBUTES;
}

inline bool read_exact(HANDLE pipe, char* data, DWORD size)
{
    while (size > 0) {
        DWORD done = 0;
        if (!::ReadFile(pipe, data, size, &done, nullptr) || done == 0) return false;
        data += done;
        size -= done;
    }
    return true;
}

inline bool write_all(HANDLE pipe, const std::string& bytes)
{
    DWORD done = 0;
    return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
}

// One frame: its length, then its body.
inline bool read_frame(HANDLE pipe, std::string& body)
{
    uint32_t size = 0;
    if (!read_exact(pipe, reinterpret_cast<char*>(&size), sizeof(size)) || size == 0 || size > (1u << 20)) return false;
    body.resize(size);
    return read_exact(pipe, body.data(), size);
}

// The line "qzusbiz bench" prints, from every request's latency in milliseconds.
inline void print_summary(int requests, int threads, double seconds, std::vector<double> all, int failures)
{
    if (all.empty()) all.push_back(0);
    std::sort(all.begin(), all.end());
    const auto at = [&](double fraction) {
        return all[std::min(all.size() - 1, static_cast<size_t>(fraction * static_cast<double>(all.size())))];
    };
    std::printf("bench: %d requests on %d threads, failures %d: %.0f requests/s in %.2f s  p50 %.2f ms  p99 %.2f ms  "
                "max %.2f ms\n",
                requests, threads, failures, static_cast<double>(requests) / seconds, seconds, at(0.50), at(0.99),
                all.back());
    std::fflush(stdout);
}

}  // namespace pipe_floor
