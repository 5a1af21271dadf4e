// The bus's delivery threads on their own: which thread takes a task, and
// that no task is lost or held up while threads come, wait and end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "delivery_pool.h"
#include "tally.h"
#include "waits.h"

namespace {

using quoril_testbed::delivery_pool;
using qz::testing::generous;
using namespace std::chrono_literals;
using qz::testing::tally;

// The pool's own counts change under its lock, with nothing to wait on.
template <class Count>
bool comes_to(Count count, int32_t wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (count() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DeliveryPool, ATaskGoesToTheThreadIdleLastAndStartsNone)
{
    delivery_pool pool(generous);
    constexpr int busy = 4;
    tally started, done;
    tally release;
    for (int i = 0; i < busy; ++i)
        ASSERT_TRUE(pool.run([&] {
            started.add();
            release.reaches(1);
            done.add();
        }));
    ASSERT_TRUE(started.reaches(busy)) << "each blocked task has a thread of its own";
    release.add();
    ASSERT_TRUE(done.reaches(busy));
    ASSERT_TRUE(comes_to([&] { return pool.idle_threads(); }, busy));

    std::vector<DWORD> ran_on;
    for (int i = 0; i < 12; ++i) {
        tally ran;
        ASSERT_TRUE(pool.run([&] {
            ran_on.push_back(::GetCurrentThreadId());
            ran.add();
        }));
        ASSERT_TRUE(ran.reaches(1));
        ASSERT_TRUE(comes_to([&] { return pool.idle_threads(); }, busy));
        EXPECT_EQ(pool.threads(), busy) << "no thread starts while one is idle";
    }
    EXPECT_EQ(std::set<DWORD>(ran_on.begin(), ran_on.end()).size(), 1u) << "one warm thread takes them all";
    pool.quiesce();
    EXPECT_EQ(pool.threads(), 0);
}

TEST(DeliveryPool, ABlockedTaskHoldsUpNoOther)
{
    delivery_pool pool;
    tally release, blocked, nested;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.run([&] {
            blocked.add();
            release.reaches(1);
        }));
    ASSERT_TRUE(blocked.reaches(3));
    // A task that queues another and waits for it, as a handler that sends in turn.
    ASSERT_TRUE(pool.run([&] {
        tally inner;
        if (pool.run([&] { inner.add(); }) && inner.reaches(1)) nested.add();
    }));
    EXPECT_TRUE(nested.reaches(1));
    release.add();
    pool.quiesce();
    EXPECT_EQ(pool.threads(), 0);
}

// Threads that idle for no time or a millisecond end all the time: tasks come
// while threads time out, while quiesce winds the pool down, and each still
// runs once.
TEST(DeliveryPool, NoTaskIsLostWhileThreadsTimeOutOrWindDown)
{
    for (const auto lifetime : {0ms, 1ms}) {
        SCOPED_TRACE(testing::Message() << "idle lifetime " << lifetime.count() << " ms");
        delivery_pool pool(lifetime);
        constexpr int producers = 4, each = 1000;
        std::atomic<int> ran{0}, refused{0};
        tally all;
        std::atomic<bool> producing{true};
        std::thread quiescer([&] {
            while (producing) pool.quiesce();
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < each; ++i) {
                    if (!pool.run([&] {
                            ++ran;
                            all.add();
                        }))
                        ++refused;
                    if ((i + p) % 3 == 0) std::this_thread::yield();
                }
            });
        for (auto& t : threads) t.join();
        producing = false;
        quiescer.join();
        EXPECT_EQ(refused.load(), 0);
        EXPECT_TRUE(all.reaches(producers * each)) << ran.load() << " of " << producers * each << " ran";
        pool.quiesce();
        EXPECT_EQ(pool.threads(), 0);
        EXPECT_EQ(ran.load(), producers * each) << "none ran twice";
    }
}

}  // namespace
