// Request texts written directly against the JSON library's own dump.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "module_service/json_text.h"
#include "module_service/module_specific_zorva_client.h"
#include "test_heap.h"

namespace {

using zorva::json;

// Failure messages print the bytes, since many of the texts are not valid UTF-8. The cast through
// uint8_t matters where char is signed: 0xFF would widen to ffffffff and be cut to the three
// characters that fit in digits.
std::string hex_of(const std::string& text)
{
    std::string out;
    char digits[4];
    for (const char c : text) {
        std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned>(static_cast<uint8_t>(c)));
        out += digits;
    }
    return out;
}

// Every text of one and two bytes, the three- and four-byte ones around each
// bound of UTF-8's sequences, and texts long enough to leave the buffer.
std::vector<std::string> texts_to_write()
{
    std::vector<std::string> texts = {"",
                                      "C:\\",
                                      "E:\\\xC3\xA9",
                                      R"(say "hi" \ )",
                                      std::string(300, 'x') + "\\\n",
                                      std::string(200, '\x01'),
                                      "\xF0\x9F\x98\x80 \xE2\x82\xAC"};
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // The values sit on both sides of the limits for continuation bytes. With 32 leads this makes
    // 32 * 11 * 11 = 3872 texts of three bytes and 11 times as many, 42592, of four, valid and
    // invalid mixed.
    const uint8_t bounds[] = {0x00, 0x1F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0xE0; lead <= 0xFF; ++lead)
        for (const uint8_t b : bounds)
            for (const uint8_t c : bounds) {
                const std::string three{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
                texts.push_back(three);
                for (const uint8_t d : bounds) texts.push_back(three + static_cast<char>(d));
            }
    return texts;
}

TEST(JsonText, StringsReadAsTheLibraryDumpsThemAndShortOnesAllocateNothing)
{
    for (const std::string& text : texts_to_write()) {
        std::string dumped;
        bool refused = false;
        try {
            // Strict handling makes the library throw on invalid UTF-8. That refusal is the
            // expected answer for the writer too, which must return false for the same texts.
            dumped = json(text).dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (const json::type_error&) {
            refused = true;
        }
        zorva::json_text written;
        test_heap::allocations = 0;
        // Counting covers the one call under test. It goes off again before the assertions,
        // because hex_of and the comparisons build strings of their own.
        test_heap::counting = true;
        const bool ok = zorva::write_json_string(written, text);
        test_heap::counting = false;
        ASSERT_EQ(ok, !refused) << hex_of(text);
        if (!ok) continue;
        ASSERT_EQ(written.view(), dumped) << hex_of(text);
        // Reading through c_str as well shows that the text is terminated right where view ends.
        ASSERT_EQ(std::string(written.c_str()), dumped) << hex_of(text);
        // The limit applies to the written form, not to the input: 200 bytes of 0x01 become six
        // characters each, 1202 with the quotes, and may allocate. Longer results are still
        // compared, just not counted.
        if (dumped.size() < 255) {
            ASSERT_EQ(test_heap::allocations.load(), 0) << hex_of(text);
        }
    }
}

}  // namespace
