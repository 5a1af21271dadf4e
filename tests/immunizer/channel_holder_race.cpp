// The sanitizer against the channel holder's form, with the project's
// suppressions: "shared" must run without a report (the libstdc++ internal
// is suppressed), "planted" must be reported (the suppression hides nothing
// of a race on the holder itself, as a suppression of the whole class did).
//   channel_holder_race shared|planted
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "bus/channel_subscription.h"

namespace {

using qz::bus::channel_holder;
using qz::bus::shared_channel;

quoril::ibus* const some_bus = reinterpret_cast<quoril::ibus*>(0x1000);
quoril::ichannel* const some_channel = reinterpret_cast<quoril::ichannel*>(0x2000);

// Readers load the record while it is replaced and cleared, as posts and
// replies do while Init and UnInit run.
int shared_reads()
{
    std::atomic<shared_channel> slot;
    std::atomic<bool> running{true};
    std::atomic<long> seen{0};
    std::thread reader([&] {
        while (running.load()) {
            const shared_channel holder = slot.load();
            if (holder && holder->channel == some_channel) seen.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int round = 0; round < 20000; ++round) {
        slot.store(std::make_shared<const channel_holder>(channel_holder{some_bus, some_channel}));
        if (round % 3 == 0) slot.store(nullptr);
    }
    running = false;
    reader.join();
    std::printf("shared reads: %ld\n", seen.load());
    return 0;
}

// The holder itself made while a post already loads it, with nothing that
// orders the two (the relaxed flag orders them in time only): a lifetime race
// on the holder, which the sanitizer must report.
int planted_race()
{
    using slot = std::atomic<shared_channel>;
    alignas(slot) static unsigned char storage[sizeof(slot)];
    const shared_channel record = std::make_shared<const channel_holder>(channel_holder{some_bus, some_channel});
    std::atomic<bool> made{false};
    quoril::ichannel* used = nullptr;
    std::thread post([&] {
        while (!made.load(std::memory_order_relaxed)) std::this_thread::yield();
        if (const shared_channel holder = std::launder(reinterpret_cast<slot*>(storage))->load())
            used = holder->channel;
    });
    slot* const holder = new (storage) slot(record);
    made.store(true, std::memory_order_relaxed);
    post.join();
    holder->~slot();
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
