// The win_error category and the UTF-8/UTF-16 converters.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <system_error>

#include "diagnostics/text_conversion.h"
#include "diagnostics/win_error_category.h"
#include "framework/win32.h"
#include "test_heap.h"

namespace {

using winapi::details::win_error;

TEST(WinErrorCategory, NamesAndTextsAsTheSystemGivesThem)
{
    EXPECT_STREQ(win_error().name(), "win_error");

    const std::string text = win_error().message(2);
    // Guards the next line: with a shorter text size() - 2 would wrap round and substr would
    // throw. The wording itself depends on the system's language, so just the line ending is
    // compared.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "kept as the system wrote it";

    // The code is printed as an unsigned 32-bit number: 4294967296 - 2 = 4294967294.
    EXPECT_EQ(win_error().message(-2), "unknown error 4294967294");
    EXPECT_EQ(std::error_code(-2, win_error()).message(), "unknown error 4294967294");
}

TEST(WinErrorCategory, IsItsOwnCategory)
{
    // Error codes are equal when both value and category match, so the same 5 in two categories
    // differs.
    EXPECT_NE(std::error_code(5, win_error()), std::error_code(5, std::system_category()));
    EXPECT_EQ(&winapi::details::make_win_error(5).category(), &win_error());
    // The code maps to a condition of its own category, not to a generic one. That is why the
    // checks below accept 87 in win_error and refuse 87 in the system category.
    EXPECT_EQ(win_error().default_error_condition(87), std::error_condition(87, win_error()));
    EXPECT_TRUE(win_error().equivalent(87, std::error_condition(87, win_error())));
    EXPECT_FALSE(win_error().equivalent(87, std::error_condition(87, std::system_category())));
    EXPECT_TRUE(win_error().equivalent(std::error_code(87, win_error()), 87));
}

TEST(TextConversion, ConvertsBothWays)
{
    const char utf8[] = "E:\\\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";
    // The lengths differ between the two forms: each accented letter is two bytes but one code
    // unit, and U+1F600 is four bytes but a surrogate pair. The 13 bytes above correspond to 9
    // code units here.
    const wchar_t utf16[] = L"E:\\\u00e9t\u00e9 \U0001F600";
    // Begins with an error set, so the checks below show that success clears it rather than
    // leaving it untouched.
    std::error_code ec = winapi::details::make_win_error(1);

    const std::wstring wide = winapi::utf8_to_utf16(utf8, ec);
    EXPECT_EQ(wide, utf16);
    EXPECT_FALSE(ec);
    // A cleared error_code is value 0 in the system category, so win_error must not remain as its
    // category.
    EXPECT_EQ(&ec.category(), &std::system_category());

    ec = winapi::details::make_win_error(1);
    const std::string narrow = winapi::utf16_to_utf8(utf16, ec);
    EXPECT_EQ(narrow, utf8);
    EXPECT_FALSE(ec);
}

TEST(TextConversion, EmptyAndNullInputs)
{
    std::error_code ec = winapi::details::make_win_error(1);
    EXPECT_EQ(winapi::utf8_to_utf16("", ec), L"");
    EXPECT_FALSE(ec);
    ec = winapi::details::make_win_error(1);
    EXPECT_EQ(winapi::utf16_to_utf8(L"", ec), "");
    EXPECT_FALSE(ec);

    // Null gives the same empty result as an empty string, so the error code is what tells the two
    // apart.
    EXPECT_EQ(winapi::utf8_to_utf16(nullptr, ec), L"");
    EXPECT_EQ(ec, std::error_code(ERROR_INVALID_PARAMETER, win_error()));
    // Without this the error left by the call above would let the next check pass.
    ec.clear();
    EXPECT_EQ(winapi::utf16_to_utf8(nullptr, ec), "");
    EXPECT_EQ(ec, std::error_code(ERROR_INVALID_PARAMETER, win_error()));
}

// Out of memory is a failure like any other: code 8 in win_error, nothing thrown.
TEST(TextConversion, OutOfMemoryIsReportedAsCode8)
{
    // Long enough not to fit a string's internal buffer, so that converting has to allocate. Both
    // inputs are built before the heap starts refusing.
    const std::string long_text(200, 'a');
    const std::wstring long_wide(200, L'a');
    std::error_code to_wide;
    std::error_code to_narrow;
    // From here until the flag is cleared no assertion may run, as it could need memory itself;
    // results are kept and checked afterwards.
    test_heap::refusing = true;
    bool refused = false;
    // Probes whether the flag reaches operator new at all. Where it does not, the conversions
    // would succeed and the test would prove nothing.
    try {
        ::operator delete(::operator new(64));
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    if (!refused) {
        // Cleared before the skip, which builds a message and leaves the function.
        test_heap::refusing = false;
        GTEST_SKIP() << "this build's runtime brings its own operator new";
    }
    const std::wstring wide = winapi::utf8_to_utf16(long_text.c_str(), to_wide);
    const std::string narrow = winapi::utf16_to_utf8(long_wide.c_str(), to_narrow);
    test_heap::refusing = false;
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(narrow.empty());
    EXPECT_EQ(to_wide, std::error_code(8, win_error()));
    EXPECT_EQ(to_narrow, std::error_code(8, win_error()));
}

TEST(TextConversion, MalformedInputIsConvertedNotRejected)
{
    std::error_code ec;
    // Split in two because a hex escape takes in as many hex digits as follow: in one literal the
    // b would become part of the escape.
    const std::wstring wide = winapi::utf8_to_utf16("a\xff"
                                                    "b",
                                                    ec);
    EXPECT_FALSE(ec);
    // Just the neighbours of the bad byte are checked; what takes its place is left open.
    EXPECT_EQ(wide.front(), L'a');
    EXPECT_EQ(wide.back(), L'b');

    // A high surrogate has to be followed by a low one; here a plain b follows, so the unit has no
    // partner.
    const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    const std::string narrow = winapi::utf16_to_utf8(lone_surrogate, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(narrow.front(), 'a');
    EXPECT_EQ(narrow.back(), 'b');
}

}  // namespace
