// The process-wide instance between its holders and its borrowers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "framework/shared_instance.h"
#include "shared_instance_access.h"
#include "waits.h"

namespace {

using qz::framework::instance_ref;

constexpr size_t most_probes = 4096;
alignas(64) unsigned char probe_storage[most_probes][64];
std::atomic<size_t> probes_made{0};
std::atomic<int> probes_alive{0};
std::atomic<bool> made_by_a_borrower{false};
thread_local bool borrowing = false;

// An instance whose end stays readable: its storage is never given back or
// used again, so a borrower still reading it after its destruction sees it gone.
struct probe {
    probe() noexcept
    {
        probes_alive.fetch_add(1);
        if (borrowing) made_by_a_borrower = true;
    }
    ~probe()
    {
        gone.store(true);
        probes_alive.fetch_sub(1);
    }
    probe(const probe&) = delete;
    probe& operator=(const probe&) = delete;

    static void* operator new(size_t, const std::nothrow_t&) noexcept
    {
        const size_t index = probes_made.fetch_add(1);
        return index < most_probes ? probe_storage[index] : nullptr;
    }
    static void operator delete(void*) noexcept {}

    std::atomic<bool> gone{false};
};
static_assert(sizeof(probe) <= sizeof(probe_storage[0]));

using probe_instance = qz::framework::shared_instance<probe>;

// Borrowers on four threads while the holder binds and lets go, round after
// round: a borrower never sees the instance destroyed under it and never
// creates it, and when everyone has let go it is gone.
TEST(SharedInstance, BorrowersRacingTheLastHolderNeverSeeItGoneAndTheLastOneOutDestroysIt)
{
    std::atomic<bool> stop{false};
    std::atomic<long> borrowed{0}, seen_gone{0};
    std::vector<std::jthread> borrowers;
    for (int i = 0; i < 4; ++i)
        borrowers.emplace_back([&] {
            borrowing = true;
            while (!stop.load()) {
                std::atomic<int32_t>* slot = nullptr;
                if (const probe* const instance = probe_instance::borrow(slot)) {
                    borrowed.fetch_add(1);
                    if (instance->gone.load()) seen_gone.fetch_add(1);
                    std::this_thread::yield();  // a long borrow, for the holder to let go meanwhile
                    if (instance->gone.load()) seen_gone.fetch_add(1);
                }
                probe_instance::give_back(*slot);
            }
        });

    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        const instance_ref<probe> holder(qz::framework::acquire_now);
        ASSERT_TRUE(holder);
        // Let go only once a borrower has had it in this round.
        const long before = borrowed.load();
        const auto deadline = std::chrono::steady_clock::now() + qz::testing::generous;
        while (borrowed.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_NE(borrowed.load(), before) << "no borrower ran in round " << round;
    }
    stop = true;
    borrowers.clear();

    EXPECT_EQ(seen_gone.load(), 0);
    EXPECT_FALSE(made_by_a_borrower.load());
    EXPECT_EQ(qz::framework::shared_instance_access::holders<probe_instance>(), 0);
    EXPECT_EQ(probes_alive.load(), 0) << "left behind by the last one out";
}

}  // namespace
