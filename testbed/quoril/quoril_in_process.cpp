// The testbed bus of the Linux host build is in-process only: its pipe
// transport to an owner in another process stays with the Windows build. An
// owner serves no peers; a peer never reaches an owner, so its sends and posts
// stay in this process, as when no agent runs.
#include "channel.h"
#include "pipe_client.h"
#include "pipe_server.h"
#include "testbed_log.h"

namespace quoril_testbed {

struct pipe_server::instance {};

pipe_server::pipe_server(std::string endpoint)
    : endpoint_(std::move(endpoint)), pool_(instance_pool::for_size(most_peers_))
{
}

int64_t pipe_server::listening_in_process(int64_t& instances) noexcept
{
    instances = 0;
    return 0;
}

uint32_t last_transport_refusal(std::string& text) noexcept
{
    text.clear();
    return 0;
}

pipe_server::~pipe_server() { stop(); }

void pipe_server::serve(channel* served)
{
    const std::lock_guard guard(lock_);
    channels_.emplace(served->name(), served);
}

uint32_t pipe_server::start() noexcept
{
    const std::lock_guard guard(lock_);
    if (next_peer_ == 0) return 0;  // serving already
    next_peer_ = 0;
    log_call("serve", endpoint_);
    return 0;
}

void pipe_server::stop() noexcept
{
    {
        const std::lock_guard guard(lock_);
        if (next_peer_ != 0) return;
        next_peer_ = 1;
    }
    log_call("serve ended", endpoint_);
}

int32_t pipe_server::forward(channel&, message*, const std::shared_ptr<reply_slot>&) noexcept { return 0; }

pipe_client::pipe_client(std::string endpoint) : endpoint_(std::move(endpoint)) {}

pipe_client::~pipe_client() { close(); }

void pipe_client::reach(channel* reached)
{
    const std::lock_guard guard(lock_);
    channels_.emplace(reached->name(), reached);
}

void pipe_client::close() noexcept
{
    const std::lock_guard guard(lock_);
    closed_ = true;
}

int32_t pipe_client::forward(channel&, message*, const std::shared_ptr<reply_slot>&) noexcept { return 0; }

void pipe_client::watch(channel&) noexcept {}

}  // namespace quoril_testbed
