// The sanitizer against the channel holder's form, with the project's
// suppressions: "shared" must run without a report (the libstdc++ internal
// is suppressed), "planted" must be reported (the suppression hides nothing
// of the caller's own).
//   channel_holder_race shared|planted
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <semaphore>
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

// A reader that keeps the bare pointer instead of its copy of the record uses
// it after the record was replaced and freed.
int planted_race()
{
    std::atomic<shared_channel> slot;
    slot.store(std::make_shared<const channel_holder>(channel_holder{some_bus, some_channel}));
    std::binary_semaphore loaded{0}, replaced{0};
    quoril::ichannel* used = nullptr;
    std::thread reader([&] {
        const channel_holder* const bare = slot.load().get();
        loaded.release();
        replaced.acquire();
        used = bare->channel;
    });
    loaded.acquire();
    slot.store(nullptr);
    replaced.release();
    reader.join();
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
