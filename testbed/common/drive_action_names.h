#pragma once
// The drive-action channel's vocabulary as the testbed knows it: the requests
// its service answers and the posts it makes. The agent reports them and the
// bus refuses a peer's post that names a request.
namespace testbed {

inline constexpr const char* channel_requests[] = {"get_drive_info", "immunize_drive", "get_autorun_feature_info",
                                                   "disable_autorun_feature"};
inline constexpr const char* channel_posts[] = {"drive_immunized", "autorun_feature_disabled"};

}  // namespace testbed
