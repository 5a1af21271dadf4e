#pragma once
// Where a channel's messages go beyond this process: to the owner's process
// over its pipe (a peer's channel), or to the peers connected to the pipe this
// process serves (the owner's channel).
#include <cstdint>
#include <memory>

namespace quoril_testbed {

class channel;
class message;
class reply_slot;

class route {
public:
    virtual ~route() = default;
    // A send (slot set) or a post (slot null) of the channel. 1 when the
    // request went out and its answer, or its end, will settle slot; else 0.
    virtual int32_t forward(channel& from, message* m, const std::shared_ptr<reply_slot>& slot) noexcept = 0;
    // A subscription in this process wants the channel's posts.
    virtual void watch(channel&) noexcept {}
};

}  // namespace quoril_testbed
