/*
 * Registers four Google Benchmark loops by hand, so that the caller picks the number of rounds.
 * register_shared_state first acquires the shared instance and fills the published channel,
 * because the loops borrow from the one and load the other as soon as they run. shared_state_name
 * must then build exactly the name the library reports, or a result cannot be found by it.
 */
#include "shared_state_bench.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "bus/published_channel.h"
#include "framework/shared_instance.h"

namespace qz_bench {
namespace {

// Used both for the registration and in the reported name, so the two stay in step.
constexpr int threads = 8;

struct borrowed {
    int value = 0;
};
using borrowed_instance = qz::framework::shared_instance<borrowed>;

void BM_BorrowSlots(benchmark::State& state)
{
    for (auto _ : state) {
        std::atomic<int32_t>* slot = nullptr;
        benchmark::DoNotOptimize(borrowed_instance::borrow(slot));
        borrowed_instance::give_back(*slot);
    }
}

// The same steps on one count every thread shares.
std::atomic<int32_t> one_count{0};
// Starts at one and is not changed, so the loop below takes the branch that yields the instance.
std::atomic<int32_t> one_count_holders{1};
std::atomic<bool> one_count_retiring{false};
borrowed one_count_instance;
void BM_BorrowOneCount(benchmark::State& state)
{
    for (auto _ : state) {
        one_count.fetch_add(1);
        benchmark::DoNotOptimize(one_count_holders.load() > 0 ? &one_count_instance : nullptr);
        one_count.fetch_sub(1);
        benchmark::DoNotOptimize(one_count_retiring.load());
    }
}

int bus_stand_in = 0;
int channel_stand_in = 0;
qz::bus::channel_holder stand_in_pair()
{
    // The addresses serve only as two distinct non-null pointer values; nothing may call through
    // them.
    return {reinterpret_cast<quoril::ibus*>(&bus_stand_in), reinterpret_cast<quoril::ichannel*>(&channel_stand_in)};
}

qz::bus::published_channel published;
void BM_ChannelSeqlock(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(published.load());
}

std::mutex pair_lock;
qz::bus::channel_holder locked_pair = stand_in_pair();
void BM_ChannelMutex(benchmark::State& state)
{
    for (auto _ : state) {
        qz::bus::channel_holder copy;
        {
            // The lock covers the copy alone; the copy is consumed after the unlock.
            const std::lock_guard<std::mutex> guard(pair_lock);
            copy = locked_pair;
        }
        benchmark::DoNotOptimize(copy);
    }
}

}  // namespace

std::string shared_state_name(const char* benchmark, int round)
{
    // For "BM_BorrowSlots" and round 2 this gives "BM_BorrowSlots/round:2/real_time/threads:8".
    return std::string(benchmark) + "/round:" + std::to_string(round) + "/real_time/threads:" + std::to_string(threads);
}

void register_shared_state(int rounds)
{
    // Held for the whole run, as the module holds the logging library while it is loaded.
    borrowed_instance::acquire();
    published.store(stand_in_pair());
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } benchmarks[] = {{"BM_BorrowSlots", BM_BorrowSlots},
                      {"BM_BorrowOneCount", BM_BorrowOneCount},
                      {"BM_ChannelSeqlock", BM_ChannelSeqlock},
                      {"BM_ChannelMutex", BM_ChannelMutex}};
    for (int round = 0; round < rounds; ++round)
        for (const auto& b : benchmarks)
            benchmark::RegisterBenchmark((std::string(b.name) + "/round:" + std::to_string(round)).c_str(), b.run)
                ->Threads(threads)
                ->UseRealTime();
}

}  // namespace qz_bench
