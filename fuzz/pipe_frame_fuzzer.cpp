// A peer's bytes on the bus's pipe, as they arrive: the first byte picks the
// size of the pieces they come in, the rest is the stream. The frame reader
// must take every frame whole or refuse the stream, never hold a frame it has
// not received, and each frame it takes must come back unchanged from its
// encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

namespace {

using namespace quoril_testbed::wire;

bool same(const frame& a, const frame& b)
{
    return a.kind == b.kind && a.id == b.id && a.channel == b.channel && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 97;
    const char* const stream = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    frame_reader reader;
    std::string why;
    size_t fed = 0;
    size_t frames = 0;
    while (fed < length) {
        const size_t taken = std::min(piece, length - fed);
        const bool ok = reader.feed(stream + fed, taken, why);
        fed += taken;
        if (!ok) {
            if (why.empty()) __builtin_trap();  // a refusal says why
            break;
        }
        auto& ready = reader.ready();
        while (!ready.empty()) {
            const frame f = std::move(ready.front());
            ready.pop_front();
            ++frames;
            const std::string bytes = encode(f);
            frame again;
            std::string again_why;
            if (!decode(bytes.data() + sizeof(uint32_t), bytes.size() - sizeof(uint32_t), again, again_why) ||
                !same(f, again))
                __builtin_trap();
        }
    }
    // Every frame taken needed its length and at least its header.
    if (frames * (sizeof(uint32_t) + 1 + 8) > fed) __builtin_trap();
    return 0;
}
