// The agent's pipe instances as a state machine: every listen outcome leads
// back to listening, and no group of peers can take every instance.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "instance_pool.h"

namespace {

using quoril_testbed::instance_pool;
using outcome = instance_pool::listen_outcome;
using next = instance_pool::next;
using state = instance_pool::state;

// Every instance listening, as the server leaves them at start.
instance_pool listening_pool(uint32_t instances)
{
    instance_pool pool(instance_pool::for_size(instances));
    for (size_t i = 0; i < instances; ++i) pool.listened(i, outcome::pending);
    return pool;
}

TEST(InstancePool, EveryListenOutcomeLeadsBackToListening)
{
    const struct {
        const char* what;
        std::vector<outcome> outcomes;
        std::vector<next> expected;
    } cases[] = {
        {"pending", {outcome::pending}, {next::wait}},
        {"a client came and left", {outcome::client_gone, outcome::pending}, {next::listen_again, next::wait}},
        {"many clients came and left",
         {outcome::client_gone, outcome::client_gone, outcome::client_gone, outcome::pending},
         {next::listen_again, next::listen_again, next::listen_again, next::wait}},
        {"one failure", {outcome::failed, outcome::pending}, {next::listen_again, next::wait}},
        {"two failures in a row", {outcome::failed, outcome::failed}, {next::listen_again, next::replace}},
        {"failures apart",
         {outcome::failed, outcome::client_gone, outcome::failed},
         {next::listen_again, next::listen_again, next::listen_again}},
        {"connected", {outcome::connected}, {next::admit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        instance_pool pool(instance_pool::for_size(4));
        for (size_t k = 0; k < c.outcomes.size(); ++k) EXPECT_EQ(pool.listened(0, c.outcomes[k]), c.expected[k]) << k;
    }
    instance_pool pool(instance_pool::for_size(4));
    pool.listened(0, outcome::failed);
    pool.listened(0, outcome::failed);
    EXPECT_EQ(pool.at(0), state::lost);
    pool.replaced(0, false);
    EXPECT_EQ(pool.at(0), state::lost) << "none made: still lost, retried later";
    pool.replaced(0, true);
    EXPECT_EQ(pool.listened(0, outcome::failed), next::listen_again) << "a fresh instance starts afresh";
}

TEST(InstancePool, ANewcomerIsTakenWhileIdlePeersHoldTheRest)
{
    // 8 instances: 1 kept listening, 2 for one process when short.
    instance_pool pool = listening_pool(8);
    std::map<size_t, uint64_t> idle;  // serving instance -> idle since (0: busy)
    const auto idle_since = [&](size_t j) { return idle.count(j) ? idle[j] : 0; };
    // One process connects on every instance in turn, each peer idle from its turn on.
    for (size_t i = 0; i < 7; ++i) {
        pool.listened(i, outcome::connected);
        const auto decided = pool.admit(i, 100, idle_since);
        ASSERT_TRUE(decided.accepted) << i;
        EXPECT_EQ(decided.evict, instance_pool::npos) << "room enough still: " << i;
        idle[i] = 10 + i;
    }
    EXPECT_EQ(pool.listening(), 1u);
    // Below the reserve now: the longest-idle peer gives way.
    pool.listened(7, outcome::connected);
    auto decided = pool.admit(7, 200, idle_since);
    EXPECT_TRUE(decided.accepted);
    EXPECT_EQ(decided.evict, 0u);
    // Busy peers never give way; with none idle, a process over its share is refused...
    for (auto& [j, since] : idle) since = 0;
    pool.ended(0);
    pool.listened(0, outcome::connected);
    decided = pool.admit(0, 100, idle_since);
    EXPECT_FALSE(decided.accepted);
    EXPECT_EQ(pool.at(0), state::refusing);
    // ...and one under it is taken.
    pool.ended(0);
    pool.listened(0, outcome::connected);
    decided = pool.admit(0, 300, idle_since);
    EXPECT_TRUE(decided.accepted);
    EXPECT_EQ(decided.evict, instance_pool::npos);
    // The process holding most gives way first, whoever idled longest.
    idle = {{1, 50}, {7, 5}};
    pool.ended(2);
    pool.listened(2, outcome::connected);
    decided = pool.admit(2, 400, idle_since);
    EXPECT_EQ(decided.evict, 1u) << "process 100 holds the most";
}

TEST(InstancePool, InstancesCycledFromManyThreadsAllListenAgain)
{
    // The server drives the pool under its lock from its completion threads:
    // many threads cycling instances leave every one listening.
    constexpr uint32_t instances = 16;
    instance_pool pool = listening_pool(instances);
    std::mutex lock;
    std::atomic<int> stray{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                const size_t i = (t * 4 + static_cast<uint32_t>(round)) % 4 + t * 4;  // each thread its own four
                const std::lock_guard guard(lock);
                pool.listened(i, outcome::connected);
                const auto decided = pool.admit(i, t + 1, [](size_t) { return uint64_t{0}; });
                if (!decided.accepted && pool.at(i) != state::refusing) ++stray;
                pool.ended(i);
                const outcome again = round % 3 == 0 ? outcome::client_gone : outcome::pending;
                if (pool.listened(i, again) == next::listen_again) pool.listened(i, outcome::pending);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stray.load(), 0);
    EXPECT_EQ(pool.listening(), instances);
}

}  // namespace
