// The published channel record racing its readers: "shared" must never read
// half of one pair and half of another (on Windows as on Linux), and under the
// thread sanitizer, with the project's suppressions, must run without a
// report; "planted" must be reported there (nothing hides a race on the record
// itself; without the sanitizer that race has no symptom to show).
//   channel_holder_race shared|planted
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "bus/published_channel.h"

namespace {

using qz::bus::channel_holder;
using qz::bus::published_channel;

quoril::ibus* const first_bus = reinterpret_cast<quoril::ibus*>(0x1000);
quoril::ichannel* const first_channel = reinterpret_cast<quoril::ichannel*>(0x2000);
quoril::ibus* const second_bus = reinterpret_cast<quoril::ibus*>(0x3000);
quoril::ichannel* const second_channel = reinterpret_cast<quoril::ichannel*>(0x4000);

bool whole(const channel_holder& holder)
{
    return (holder.bus == nullptr && holder.channel == nullptr) ||
           (holder.bus == first_bus && holder.channel == first_channel) ||
           (holder.bus == second_bus && holder.channel == second_channel);
}

// Readers load the record while two stores replace and clear it, as requests,
// posts and replies do while Init and UnInit run.
int shared_reads()
{
    published_channel record;
    std::atomic<bool> running{true};
    std::atomic<long> torn{0}, seen{0};
    const auto read = [&] {
        while (running.load()) {
            const channel_holder holder = record.load();
            if (!whole(holder)) torn.fetch_add(1);
            else if (holder.channel) seen.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread readers[] = {std::thread(read), std::thread(read)};
    const auto write = [&](quoril::ibus* bus, quoril::ichannel* channel) {
        for (int round = 0; round < 20000; ++round) {
            record.store(channel_holder{bus, channel});
            if (round % 3 == 0) record.clear();
        }
    };
    std::thread second_writer(write, second_bus, second_channel);
    write(first_bus, first_channel);
    second_writer.join();
    running = false;
    for (std::thread& reader : readers) reader.join();
    std::printf("shared reads: %ld, torn: %ld\n", seen.load(), torn.load());
    return torn.load() == 0 ? 0 : 1;
}

// The record itself made while a post already loads it, with nothing that
// orders the two (the relaxed flag orders them in time only): a lifetime race
// on the record, which the sanitizer must report.
int planted_race()
{
    alignas(published_channel) static unsigned char storage[sizeof(published_channel)];
    std::atomic<bool> made{false};
    quoril::ichannel* used = nullptr;
    std::thread post([&] {
        while (!made.load(std::memory_order_relaxed)) std::this_thread::yield();
        used = std::launder(reinterpret_cast<published_channel*>(storage))->load().channel;
    });
    auto* const record = new (storage) published_channel();
    made.store(true, std::memory_order_relaxed);
    post.join();
    record->~published_channel();
    std::printf("planted: %p\n", static_cast<void*>(used));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "shared") == 0) return shared_reads();
    if (argc == 2 && std::strcmp(argv[1], "planted") == 0) return planted_race();
    std::fprintf(stderr, "usage: channel_holder_race shared|planted\n");
    return 2;
}
