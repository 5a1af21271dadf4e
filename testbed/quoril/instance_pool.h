#pragma once
// Who holds the instances of the owner's pipe. A fixed number of instances is
// made at start and each one goes round for the server's whole life:
// listening, serving a peer (or telling one it is refused), listening again.
// Every outcome of a listen leads back to listening; an instance that cannot
// be listened on again is replaced. No group of peers can hold them all: when
// fewer than the reserve listen, a newcomer takes the place of the longest-idle
// peer (no request in flight, nothing owed to it), and a process that already
// holds its share is refused instead.
//
// Only decisions here, no I/O: the server does what they say, under its lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quoril_testbed {

class instance_pool {
public:
    struct limits {
        uint32_t instances = 64;
        uint32_t reserve = 8;       // listening instances kept free for newcomers
        uint32_t per_process = 16;  // instances one client process may hold when room is short
    };
    // The limits for a pool of that many instances.
    static limits for_size(uint32_t instances) noexcept;

    enum class state : uint8_t { resting, listening, serving, refusing, lost };
    enum class listen_outcome : uint8_t {
        pending,      // the listen waits for a client
        connected,    // a client is there
        client_gone,  // a client came and left before it was taken (232, 535 with nobody)
        failed,       // any other error
    };
    enum class next : uint8_t {
        wait,          // the listen is in flight
        admit,         // a client is there: call admit
        listen_again,  // disconnect and listen once more
        replace,       // the instance is of no further use: make a new one, then listen
    };

    explicit instance_pool(limits l);

    const limits& bounds() const noexcept { return limits_; }
    state at(size_t i) const noexcept { return slots_[i].now; }
    size_t listening() const noexcept { return count(state::listening); }
    size_t count(state s) const noexcept;
    size_t held_by(uint32_t process) const noexcept;

    // A listen was started on i (or replaced it) and has this outcome. A listen
    // that fails right after another failure is not tried a third time.
    next listened(size_t i, listen_outcome outcome) noexcept;

    struct admission {
        bool accepted = false;
        size_t evict = npos;  // a serving instance whose idle peer gives way
    };
    static constexpr size_t npos = static_cast<size_t>(-1);
    // A client of process connected on i. idle_since(j) is the tick of serving
    // instance j's last activity, or 0 when its peer has a request in flight or
    // is owed something.
    // now: the tick to measure idleness against; a peer idle for the settling
    // time gives way before one that just went quiet (a client between two
    // requests), whatever process holds it.
    admission admit(size_t i, uint32_t process, const std::function<uint64_t(size_t)>& idle_since,
                    uint64_t now = 0) noexcept;
    static constexpr uint64_t settled_ms = 1000;

    // The peer on i has gone (served or refused): i listens again.
    void ended(size_t i) noexcept;
    // i was replaced by a fresh instance (true), or none could be made (false).
    void replaced(size_t i, bool made) noexcept;

private:
    struct slot {
        state now = state::resting;
        uint32_t process = 0;
        uint8_t failures = 0;  // listens in a row that failed
    };
    limits limits_;
    std::vector<slot> slots_;
};

}  // namespace quoril_testbed
