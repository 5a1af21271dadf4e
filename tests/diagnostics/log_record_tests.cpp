// Formatted records, streamed records and call traces as jurnix.dll receives them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <locale>
#include <new>
#include <string>

#include "diagnostics/log_dll.h"
#include "diagnostics/log_record.h"
#include "framework/this_module.h"
#include "framework/win32.h"
#include "jurnix_capture.h"
#include "test_heap.h"

namespace {

using logging::call_trace;
using logging::log_level;
using logging::logger_stream;
using logging::write_record;

// The record kinds as the library receives them: plain text, the entry of a call trace and its
// exit.
constexpr uint16_t message = 0, enter = 1, leave = 0xFFFF;

// Tests start with the library bound and an empty capture, so the record counts they expect
// include only what they write themselves.
class LogRecords : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(capture_.ready());
        binding_.acquire();
        // A binding can exist without a library and then writes into the fallback, so the module
        // is checked as well.
        ASSERT_TRUE(binding_ && binding_->module);
        capture_.clear();  // the binding's LogInit
    }

    // Declared before binding_ and so destroyed after it: the tear-down calls made when the
    // binding goes still find the capture alive.
    jurnix::capture capture_;
    logging::log_dll_ref binding_;
    // Records must name the module that logs, which is this executable, not jurnix.dll.
    const HMODULE self_ = qz::framework::this_module();
};

TEST_F(LogRecords, FormattedRecordsPassFormatAndArgumentsThrough)
{
    write_record(log_level::error, L"tests::formatted", L"Failed to get bus");
    write_record(log_level::warning, L"tests::formatted", L"reply has error code: %d", 1236);
    write_record(log_level::info, L"tests::formatted", L"Drive: %s removable: %d immunized: %d", L"E:\\", 1, 0);
    write_record(log_level::info, L"tests::formatted", L"narrow %hs, negative %d", "name", -5);

    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 4u);
    // The format must arrive exactly as written, with the arguments beside it, while text is the
    // formatted result. The levels arrive as numbers: error is 4, warning 8 and info 16.
    const struct {
        int32_t level;
        const wchar_t* format;
        const wchar_t* text;
    } expected[] = {
        {4, L"Failed to get bus", L"Failed to get bus"},
        {8, L"reply has error code: %d", L"reply has error code: 1236"},
        {16, L"Drive: %s removable: %d immunized: %d", L"Drive: E:\\ removable: 1 immunized: 0"},
        {16, L"narrow %hs, negative %d", L"narrow name, negative -5"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, message);
        EXPECT_EQ(records[i].level, expected[i].level);
        EXPECT_EQ(records[i].module, self_);
        EXPECT_EQ(records[i].function, L"tests::formatted");
        EXPECT_EQ(records[i].format, expected[i].format);
        EXPECT_EQ(records[i].text, expected[i].text);
    }
}

TEST_F(LogRecords, StreamedRecordIsOneTextWrittenAtTheEnd)
{
    {
        logger_stream stream(log_level::error, L"tests::streamed");
        // Unsigned values come out as signed 32-bit numbers: 0x80004002 is 2147500034, and less
        // 4294967296 that gives -2147467262. 1168 is below 2^31 and stays as it is.
        stream << L"zorva client error: " << 1168u << " narrow " << std::string("text") << ' ' << -7 << ' '
               << 0x80004002u;
        EXPECT_TRUE(capture_.records().empty()) << "written only when it ends";
    }
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, message);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].module, self_);
    EXPECT_EQ(records[0].function, L"tests::streamed");
    // The text travels as an argument of a fixed format, so a percent sign in it is not taken for
    // a conversion.
    EXPECT_EQ(records[0].format, L"%s");
    EXPECT_EQ(records[0].text, L"zorva client error: 1168 narrow text -7 -2147467262");
}

TEST_F(LogRecords, StreamedRecordLongerThanItsBufferArrivesWhole)
{
    // Together with the five digits this makes 605 characters, which must arrive as one record,
    // neither cut nor split.
    const std::wstring wide(200, L'w');
    const std::string narrow(400, 'n');
    {
        logger_stream stream(log_level::info, L"tests::long");
        stream << wide << narrow << 12345;
    }
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, wide + std::wstring(400, L'n') + L"12345");
}

// Narrow text is widened by the locale's facet character by character, also
// where a character is not ASCII, wherever in the text it stands.
TEST_F(LogRecords, StreamedNarrowTextIsWidenedByTheLocale)
{
    // The reference outlives the temporary locale, because the global locale it was copied from
    // still holds the facet.
    const std::ctype<wchar_t>& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    // The non-ASCII character stands at the end of a short text, after 16 ASCII characters, at the
    // very start and after 300 characters. The literal is split after \x80 because a hex escape
    // would swallow the digits that follow.
    const std::string texts[] = {"ascii only, longer than a few blocks", "caf\xE9", "0123456789abcdef\xE9xyz",
                                 "\x80"
                                 "0123456789abcdef",
                                 std::string(300, 'a') + "\xFF"};
    for (const std::string& text : texts) {
        capture_.clear();
        // An unnamed stream ends with the statement, so the record is there when it is read below.
        logger_stream(log_level::info, L"tests::narrow") << text;
        std::wstring expected;
        for (const char c : text) expected += ctype.widen(c);
        const auto records = capture_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, expected) << text.size() << " characters";
    }
}

TEST_F(LogRecords, LibraryDisabledSuppressesStreamedRecordsOnly)
{
    capture_.set_enabled(false);
    {
        // Declared before the stream and so ended after it, which makes the exit the last record.
        const call_trace trace(L"tests::disabled");
        write_record(log_level::info, L"tests::disabled", L"formatted");
        logger_stream stream(log_level::info, L"tests::disabled");
        EXPECT_FALSE(stream.enabled());
        stream << L"streamed";
        capture_.set_enabled(true);  // decided at creation: stays disabled
    }
    const auto records = capture_.records();
    // Entry, formatted text and exit: these are written even with the library disabled, and only
    // the streamed text is missing.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, enter);
    EXPECT_EQ(records[1].text, L"formatted");
    EXPECT_EQ(records[2].kind, leave);
}

TEST_F(LogRecords, StreamOpenedBeforeTheBindingGoesIsNotWritten)
{
    {
        logger_stream stream(log_level::info, L"tests::orphan");
        EXPECT_TRUE(stream.enabled());
        stream << L"lost";
        // The open stream does not keep the binding alive, so this is the last release. When the
        // stream ends there is nothing left to write to, and its text is dropped.
        binding_.release();
    }
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(LogRecords, LoggingOffWritesNothing)
{
    // Release comes before clear, so that the tear-down calls are wiped too. The other way round
    // they would remain and the check for no calls would fail.
    binding_.release();
    capture_.clear();
    int result = 0;
    {
        const call_trace trace(L"tests::off");
        write_record(log_level::error, L"tests::off", L"formatted %d", 1);
        logger_stream stream(log_level::error, L"tests::off");
        EXPECT_FALSE(stream.enabled());
        stream << L"streamed";
        result = 42;
    }
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(capture_.records().empty());
    EXPECT_TRUE(capture_.calls().empty()) << "no binding was made for the writes";
}

uint32_t traced_operation(bool fail_early)
{
    const call_trace trace(L"tests::traced_operation");
    // The trace's destructor writes the exit record on this path too, so an early return needs no
    // logging of its own.
    if (fail_early) return 87;
    write_record(log_level::info, L"tests::traced_operation", L"done");
    return 0;
}

TEST_F(LogRecords, CallTraceWritesEntryAndExitOnEveryPath)
{
    EXPECT_EQ(traced_operation(false), 0u);
    EXPECT_EQ(traced_operation(true), 87u);

    const auto records = capture_.records_of(L"tests::traced_operation");
    ASSERT_EQ(records.size(), 5u);
    // The full run gives entry, message and exit, and the early return gives entry and exit, five
    // records in all.
    const uint16_t kinds[] = {enter, message, leave, enter, leave};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, kinds[i]);
        EXPECT_EQ(records[i].module, self_);
        if (kinds[i] == message) continue;
        EXPECT_EQ(records[i].level, 32);
        EXPECT_EQ(records[i].format, kinds[i] == enter ? L"-> %s" : L"<- %s [%d]");
    }
    EXPECT_EQ(records[0].text, L"-> tests::traced_operation()");
    // The early return's exit record carries the entry's call text and a duration.
    EXPECT_EQ(records[3].text, L"-> tests::traced_operation()");
    // The duration differs from run to run, so the exit text is checked by its form: a fixed
    // prefix, digits and a closing bracket.
    const std::wstring& exit_text = records[4].text;
    const std::wstring prefix = L"<- tests::traced_operation() [";
    ASSERT_EQ(exit_text.compare(0, prefix.size(), prefix), 0) << exit_text;
    ASSERT_EQ(exit_text.back(), L']');
    // Takes what lies between the brackets. The prefix has 30 characters, so a text ending in
    // "12]" has 33, and 33 - 30 - 1 leaves the two digits.
    const std::wstring elapsed = exit_text.substr(prefix.size(), exit_text.size() - prefix.size() - 1);
    ASSERT_FALSE(elapsed.empty());
    EXPECT_EQ(elapsed.find_first_not_of(L"0123456789"), std::wstring::npos) << exit_text;
}

TEST_F(LogRecords, CallTraceCutsLongNamesAndTakesItsOwnCallText)
{
    std::wstring long_name(300, L'n');
    // Repeats the alphabet, so that a cut in the wrong place or a shifted copy shows in the
    // comparison.
    for (size_t i = 0; i < long_name.size(); ++i) long_name[i] = static_cast<wchar_t>(L'a' + i % 26);
    {
        const call_trace trace(long_name.c_str());
        // Both texts hold at most 259 characters. The call text gives up two of them for the
        // parentheses: 257 + 2 = 259.
        EXPECT_EQ(std::wstring(trace.call_text()), long_name.substr(0, 257) + L"()");
        EXPECT_EQ(std::wstring(trace.name()), long_name.substr(0, 259));
    }
    {
        // A call text passed in is used as it is, without added parentheses, while the record's
        // function remains the name.
        const call_trace trace(L"zorva::module_specific_zorva_client::on_event", L"[zorva.connection_available]");
    }
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].function, long_name.substr(0, 259));
    EXPECT_EQ(records[0].text, L"-> " + long_name.substr(0, 257) + L"()");
    EXPECT_EQ(records[1].function, long_name.substr(0, 259));
    EXPECT_EQ(records[2].function, L"zorva::module_specific_zorva_client::on_event");
    EXPECT_EQ(records[2].text, L"-> [zorva.connection_available]");
    // With a start position of 0, rfind can match only at the beginning, so this checks the prefix
    // and leaves the duration open.
    EXPECT_EQ(records[3].text.rfind(L"<- [zorva.connection_available] [", 0), 0u) << records[3].text;
}

// Traces and formatted records are composed on the stack, whether logging is
// on or off.
TEST_F(LogRecords, TracesAndFormattedRecordsAllocateNothing)
{
    const auto traced = [] {
        const call_trace trace(L"tests::allocation_free");
        write_record(log_level::info, L"tests::allocation_free", L"Drive: %s removable: %d", L"E:\\", 1);
    };
    // Logging on has to come first, because the release for the second round is not undone.
    for (const bool on : {true, false}) {
        if (!on) binding_.release();
        test_heap::allocations = 0;
        // Counting is on only around the traced call, which leaves out allocations made by the
        // release and by the test framework.
        test_heap::counting = true;
        traced();
        test_heap::counting = false;
        EXPECT_EQ(test_heap::allocations.load(), 0) << (on ? "logging on" : "logging off");
    }
    // Entry, message and exit of the first round. This also shows that the round without
    // allocations did write its records.
    EXPECT_EQ(capture_.records_of(L"tests::allocation_free").size(), 3u);  // only while on
}

}  // namespace
