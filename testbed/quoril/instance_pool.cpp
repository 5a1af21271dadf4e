/*
 * Keeps one state per pipe instance and turns each listen result or arriving client into the
 * server's next step. When listened answers admit, the caller passes the client's process to
 * admit, which accepts, accepts and names a peer to evict, or refuses. Counts are scanned from the
 * slots on demand, so they cannot drift from the states.
 */
#include "instance_pool.h"

#include <algorithm>

namespace quoril_testbed {

instance_pool::limits instance_pool::for_size(uint32_t instances) noexcept
{
    limits l;
    // 64 instances give a reserve of 8 and a share of 16; 0 is raised to 1, and then each limit is
    // 1.
    l.instances = std::max<uint32_t>(instances, 1);
    l.reserve = std::max<uint32_t>(l.instances / 8, 1);
    l.per_process = std::max<uint32_t>(l.instances / 4, 1);
    return l;
}

instance_pool::instance_pool(limits l) : limits_(l), slots_(l.instances) {}

size_t instance_pool::count(state s) const noexcept
{
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [s](const slot& x) { return x.now == s; }));
}

size_t instance_pool::held_by(uint32_t process) const noexcept
{
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [process](const slot& x) {
        return (x.now == state::serving || x.now == state::refusing) && x.process == process;
    }));
}

instance_pool::next instance_pool::listened(size_t i, listen_outcome outcome) noexcept
{
    slot& s = slots_[i];
    switch (outcome) {
    case listen_outcome::pending:
        s.now = state::listening;
        s.failures = 0;
        return next::wait;
    case listen_outcome::connected:
        s.now = state::listening;
        s.failures = 0;
        return next::admit;
    case listen_outcome::client_gone:
        s.now = state::resting;
        s.failures = 0;
        return next::listen_again;
    case listen_outcome::failed: break;
    }
    s.now = state::resting;
    // The first failure asks for another listen, the second in a row for a replacement; the other
    // outcomes reset the count.
    if (++s.failures < 2) return next::listen_again;
    s.now = state::lost;
    return next::replace;
}

instance_pool::admission instance_pool::admit(size_t i, uint32_t process,
                                              const std::function<uint64_t(size_t)>& idle_since, uint64_t now) noexcept
{
    slot& newcomer = slots_[i];
    newcomer.now = state::resting;  // no longer listening, whatever is decided
    newcomer.process = process;
    admission decided;
    // The newcomer is already resting and not counted: with a reserve of 8, eight others must
    // still listen.
    if (listening() >= limits_.reserve) {
        newcomer.now = state::serving;
        decided.accepted = true;
        return decided;
    }
    // Room is short: the longest-idle peer gives way, of the process that holds the most.
    size_t victim = npos;
    bool victim_settled = false;
    size_t victim_held = 0;
    uint64_t victim_idle = 0;
    for (size_t j = 0; j < slots_.size(); ++j) {
        if (j == i || slots_[j].now != state::serving) continue;
        const uint64_t since = idle_since(j);
        if (since == 0) continue;
        const bool settled = now >= since + settled_ms;
        const size_t held = held_by(slots_[j].process);
        // Settled goes first, then the larger holder, then the older tick: a settled peer whose
        // process holds 1 yields before an unsettled one whose process holds 20.
        const bool better =
            settled != victim_settled ? settled : held > victim_held || (held == victim_held && since < victim_idle);
        if (victim == npos || better) {
            victim = j;
            victim_settled = settled;
            victim_held = held;
            victim_idle = since;
        }
    }
    if (victim != npos) {
        // The victim is only named: its slot stays serving until ended is called on it.
        decided.evict = victim;
    } else if (held_by(process) >= limits_.per_process) {
        // The newcomer is not in the count: with a share of 16, a process holding 15 gets one
        // more, one holding 16 is refused.
        newcomer.now = state::refusing;
        return decided;
    }
    newcomer.now = state::serving;
    decided.accepted = true;
    return decided;
}

void instance_pool::ended(size_t i) noexcept { slots_[i].now = state::resting; }

void instance_pool::replaced(size_t i, bool made) noexcept
{
    slots_[i].now = made ? state::resting : state::lost;
    slots_[i].failures = 0;
}

}  // namespace quoril_testbed
