// The testbed's lock and condition under threads that meet all the time: one
// holder at a time, and no waiter left asleep by a release or a notification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "slim_sync.h"
#include "waits.h"

namespace {

using namespace std::chrono_literals;
using qz::testing::generous;

// Threads left behind by a fault must not take the test's frame with them:
// they share this, and the test waits for them with a bound.
struct meeting {
    testbed::slim_lock lock;
    testbed::slim_condition changed;
    long long counter = 0;
    int turn = 0;
    int generation = 0;
    std::atomic<int> finished{0};

    bool all_finished(int threads) const
    {
        const auto deadline = std::chrono::steady_clock::now() + generous;
        while (finished.load() != threads) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

template <class Work>
void run_detached(const std::shared_ptr<meeting>& shared, Work work)
{
    std::thread([shared, work] {
        work(*shared);
        ++shared->finished;
    }).detach();
}

TEST(SlimLock, KeepsOneHolderAtATimeAndWakesEveryWaiter)
{
    const auto shared = std::make_shared<meeting>();
    constexpr int threads = 8;
    constexpr int rounds = 4000;
    for (int t = 0; t < threads; ++t)
        run_detached(shared, [t](meeting& m) {
            for (int i = 0; i < rounds; ++i) {
                std::unique_lock<testbed::slim_lock> held(m.lock, std::defer_lock);
                if ((i + t) % 3 == 0 && held.try_lock()) {
                } else {
                    held.lock();
                }
                const long long seen = m.counter;
                // Held across a yield now and then, so that others find it taken and wait.
                if (i % 16 == 0) std::this_thread::yield();
                m.counter = seen + 1;
            }
        });
    ASSERT_TRUE(shared->all_finished(threads)) << "a thread still waits for the lock";
    const std::lock_guard<testbed::slim_lock> held(shared->lock);
    EXPECT_EQ(shared->counter, static_cast<long long>(threads) * rounds);
}

TEST(SlimCondition, TurnsPassBackAndForthAndEveryWaiterHearsABroadcast)
{
    const auto shared = std::make_shared<meeting>();
    constexpr int turns = 20000;
    for (int side = 0; side < 2; ++side)
        run_detached(shared, [side](meeting& m) {
            std::unique_lock<testbed::slim_lock> held(m.lock);
            for (int i = 0; i < turns; ++i) {
                m.changed.wait(held, [&] { return m.turn % 2 == side; });
                ++m.turn;
                m.changed.notify_one();
            }
        });
    ASSERT_TRUE(shared->all_finished(2)) << "a turn was handed over and its taker slept on";
    EXPECT_EQ(shared->turn, 2 * turns);

    constexpr int listeners = 4;
    constexpr int broadcasts = 300;
    const auto heard = std::make_shared<meeting>();
    for (int l = 0; l < listeners; ++l)
        run_detached(heard, [](meeting& m) {
            std::unique_lock<testbed::slim_lock> held(m.lock);
            for (int seen = 0; seen < broadcasts; ++seen) {
                m.changed.wait(held, [&] { return m.generation > seen; });
                ++m.counter;  // this listener's acknowledgement of broadcast `seen`
                m.changed.notify_all();
            }
        });
    {
        std::unique_lock<testbed::slim_lock> held(heard->lock);
        for (int b = 1; b <= broadcasts; ++b) {
            ++heard->generation;
            heard->changed.notify_all();
            const bool acknowledged = heard->changed.wait_for(
                held, generous, [&] { return heard->counter == static_cast<long long>(listeners) * b; });
            ASSERT_TRUE(acknowledged) << "a listener missed broadcast " << b;
        }
        EXPECT_FALSE(heard->changed.wait_for(held, 1ms, [] { return false; }));
    }
    ASSERT_TRUE(heard->all_finished(listeners));
}

}  // namespace
