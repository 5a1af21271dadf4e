#pragma once
// The drive-action channel's words, as the client and proxy objects, the agent
// and every peer on the channel spell them: the channel and its owner, the
// pipe of a user's endpoint, and the names in its messages.
#include <stdint.h>

namespace qz::drive_action_channel {

inline constexpr char name[] = "cl.qzagent.explorer.actions";
// The bus application that owns the channel.
inline constexpr char owner[] = "qzagent";
inline constexpr int32_t kind = 3;
// A user's endpoint is this, a backslash and the user's string SID.
inline constexpr char pipe_prefix[] = "\\\\.\\PIPE\\local\\quoril\\explorer.actions";

// The envelope of every request and post: "module" names this, "version" is 1.
inline constexpr char module_name[] = "usb_immunizer";
inline constexpr int64_t protocol_version = 1;

namespace key {
// The envelope, set in this order.
inline constexpr char module[] = "module";
inline constexpr char method[] = "method";
inline constexpr char version[] = "version";
// Payload and reply.
inline constexpr char path[] = "path";
inline constexpr char error[] = "error";
inline constexpr char removable[] = "removable";
inline constexpr char immunized[] = "immunized";
inline constexpr char enabled[] = "enabled";
}  // namespace key

namespace request {
inline constexpr char get_drive_info[] = "get_drive_info";
inline constexpr char immunize_drive[] = "immunize_drive";
inline constexpr char get_autorun_feature_info[] = "get_autorun_feature_info";
inline constexpr char disable_autorun_feature[] = "disable_autorun_feature";
}  // namespace request

namespace post {
inline constexpr char drive_immunized[] = "drive_immunized";
inline constexpr char autorun_feature_disabled[] = "autorun_feature_disabled";
}  // namespace post

inline constexpr const char* requests[] = {request::get_drive_info, request::immunize_drive,
                                           request::get_autorun_feature_info, request::disable_autorun_feature};
inline constexpr const char* posts[] = {post::drive_immunized, post::autorun_feature_disabled};

}  // namespace qz::drive_action_channel
