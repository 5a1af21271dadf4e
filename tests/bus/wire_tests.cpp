// The pipe's frames as bytes: each is made in one allocation, whatever it
// carries, and reads back as it was, under its own id or another given it.
#include <gtest/gtest.h>

#include <string>

#include "test_heap.h"
#include "wire.h"

namespace {

using namespace quoril_testbed::wire;

// Allocations made while the frame's bytes are made.
int allocations_of(const frame& f, std::string& bytes)
{
    test_heap::allocations = 0;
    test_heap::counting = true;
    bytes = encode(f);
    test_heap::counting = false;
    return test_heap::allocations.load();
}

// Whether strings allocate through the test's operator new (a thread
// sanitizer's build keeps its own, and nothing is counted there).
bool allocations_are_counted()
{
    std::string probe;
    test_heap::allocations = 0;
    test_heap::counting = true;
    probe.reserve(1000);
    test_heap::counting = false;
    return test_heap::allocations.load() > 0;
}

TEST(Wire, AFrameIsMadeInOneAllocationAndReadsBackAsItWasUnderAnyId)
{
    const std::string channel = "cl.qzagent.explorer.actions";
    const struct {
        const char* what;
        frame f;
    } cases[] = {
        {"no keys", {frame_kind::unanswered, 7, channel, {}}},
        {"an integer", {frame_kind::reply, 8, channel, {{"error", int64_t{-5}}}}},
        {"a long text", {frame_kind::send, 9, channel, {{"method", std::string(300, 'm')}}}},
        // Past the 16-bit plane: a surrogate pair on the wire, whatever wchar_t is.
        {"a long wide text",
         {frame_kind::reply, 10, channel, {{"path", std::wstring(100, L'\u263A') + L"\U0001F600"}}}},
        {"all of them",
         {frame_kind::post,
          0,
          channel,
          {{"a", int64_t{1}}, {"b", std::string(40, 'b')}, {"c", std::wstring(40, L'c')}, {"d", std::string()}}}},
    };
    const bool counted = allocations_are_counted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        const int allocations = allocations_of(c.f, bytes);
        if (counted) {
            EXPECT_EQ(1, allocations);
        }
        // As made, and numbered again as a request that goes again is.
        for (const uint64_t id : {c.f.id, uint64_t{0x0102030405060708}}) {
            set_id(bytes, id);
            frame back;
            std::string why;
            ASSERT_TRUE(decode(bytes.data() + sizeof(uint32_t), bytes.size() - sizeof(uint32_t), back, why)) << why;
            EXPECT_EQ(c.f.kind, back.kind);
            EXPECT_EQ(id, back.id);
            EXPECT_EQ(c.f.channel, back.channel);
            EXPECT_EQ(c.f.data, back.data);
        }
    }
}

}  // namespace
