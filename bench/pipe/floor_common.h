#pragma once
// What the floor programs share: the frames they exchange, laid out as the
// bus's pipe transport lays out a drive query and its reply, and the summary
// line that "qzusbiz bench" prints, so that one runner reads all of them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

inline bool write_all(HANDLE pipe, const std::string& bytes)
{
    DWORD done = 0;
    return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
}

// The largest frame the floors take in one read: the transport's drive
// frames are far smaller.
constexpr DWORD frame_buffer_size = 64 * 1024;

// One frame, its length and body, in one read when the whole frame has
// arrived (a peer writes each frame at once); the rest of a frame that came
// in parts is read after. In message mode one read takes one message whole,
// and a larger one says so with ERROR_MORE_DATA.
inline bool read_frame(HANDLE pipe, std::string& frame)
{
    frame.resize(frame_buffer_size);
    size_t have = 0;
    for (;;) {
        DWORD done = 0;
        const BOOL read =
            ::ReadFile(pipe, frame.data() + have, static_cast<DWORD>(frame.size() - have), &done, nullptr);
        if (!read && ::GetLastError() != ERROR_MORE_DATA) return false;
        if (done == 0) return false;
        have += done;
        if (have < sizeof(uint32_t)) continue;
        uint32_t size = 0;
        std::memcpy(&size, frame.data(), sizeof(size));
        if (size == 0 || size > frame_buffer_size - sizeof(size)) return false;
        if (have >= sizeof(size) + size) return have == sizeof(size) + size;  // one frame at a time: nothing more
    }
}

// Every latency, in milliseconds, one a line, as "qzusbiz bench --latencies" writes them.
inline bool write_latencies(const std::wstring& path, const std::vector<double>& all)
{
    std::FILE* const file = ::_wfopen(path.c_str(), L"w");
    if (!file) return false;
    for (const double latency : all) std::fprintf(file, "%g\n", latency);
    return std::fclose(file) == 0;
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
