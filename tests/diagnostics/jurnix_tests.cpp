// The testbed logging library, called the way the module calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "jurnix_capture.h"
#include "module_copies.h"
#include "waits.h"

namespace {

using log_write_fn = int32_t (*)(uint16_t kind, const int32_t* level, HMODULE module, const wchar_t* function,
                                 const wchar_t* format, ...);
using log_is_enabled_fn = uint8_t (*)();
using log_call_fn = int32_t (*)();
using log_remove_module_fn = int32_t (*)(const char*);

class Jurnix : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(capture_.ready()) << "jurnix.dll beside the test, error " << ::GetLastError();
        write_ = resolve<log_write_fn>("LogWrite");
        ASSERT_NE(write_, nullptr);
    }

    template <class Fn>
    Fn resolve(const char* name) const
    {
        return qz::framework::proc<Fn>(capture_.module(), name);
    }

    jurnix::capture capture_;
    log_write_fn write_ = nullptr;
    const HMODULE self_ = ::GetModuleHandleW(nullptr);
};

TEST_F(Jurnix, FormatsTheWindowsWideWay)
{
    const int32_t level = 16;
    write_(0, &level, self_, L"f", L"wide %s narrow %hs int %d", L"w\u00e9", "n", -42);
    write_(0, &level, self_, L"f", L"<- %s [%d]", L"qzusbizclient_impl::Start()", 7);
    write_(0, &level, self_, L"f", L"100%% constant");

    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, L"wide w\u00e9 narrow n int -42");
    EXPECT_EQ(records[0].format, L"wide %s narrow %hs int %d");
    EXPECT_EQ(records[1].text, L"<- qzusbizclient_impl::Start() [7]");
    EXPECT_EQ(records[2].text, L"100% constant");
}

TEST_F(Jurnix, KeepsEveryFieldOfARecord)
{
    const int32_t level = 32;
    write_(0xFFFF, &level, self_, L"qzusbizproxy_impl::Stop", L"-> %s", L"x");
    write_(1, nullptr, nullptr, nullptr, nullptr);

    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 0xFFFF);
    EXPECT_EQ(records[0].level, 32);
    EXPECT_EQ(records[0].module, self_);
    EXPECT_EQ(records[0].function, L"qzusbizproxy_impl::Stop");
    EXPECT_EQ(records[0].thread_id, ::GetCurrentThreadId());
    EXPECT_EQ(records[1].kind, 1);
    EXPECT_EQ(records[1].level, 0);
    EXPECT_EQ(records[1].function, L"");
    EXPECT_EQ(records[1].text, L"");
    EXPECT_LT(records[0].sequence, records[1].sequence);

    capture_.clear();
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(Jurnix, AnswersLogIsEnabledAsSet)
{
    const auto is_enabled = resolve<log_is_enabled_fn>("LogIsEnabled");
    ASSERT_NE(is_enabled, nullptr);
    EXPECT_NE(is_enabled(), 0);
    capture_.set_enabled(false);
    EXPECT_EQ(is_enabled(), 0);
    capture_.set_enabled(true);
    EXPECT_NE(is_enabled(), 0);
}

TEST_F(Jurnix, ListsLifecycleCallsInOrder)
{
    const int32_t level = 16;
    resolve<log_call_fn>("LogInit")();
    write_(0, &level, self_, L"f", L"between");
    resolve<log_call_fn>("LogDeinit")();
    resolve<log_call_fn>("LogUninitBrevimo")();
    resolve<log_remove_module_fn>("LogRemoveModule")("logging::CLogDLL::~CLogDLL");

    EXPECT_EQ(capture_.call_names(), (std::vector<std::wstring>{L"LogInit", L"LogDeinit", L"LogUninitBrevimo",
                                                                L"LogRemoveModule(logging::CLogDLL::~CLogDLL)"}));
    const auto calls = capture_.calls();
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LT(calls[0].sequence, records[0].sequence);
    EXPECT_LT(records[0].sequence, calls[1].sequence);
}

TEST_F(Jurnix, AcceptsTheExportsItDoesNotImplement)
{
    for (const char* name : {"LogApplySettings", "LogSetSettingsFile", "LogEnable", "LogSetPath", "LogSetType",
                             "LogSetMode", "LogSetDepth", "LogMonitorSettings", "LogTrackEvent", "LogTrackEventData"}) {
        const auto export_ = resolve<log_call_fn>(name);
        ASSERT_NE(export_, nullptr) << name;
        EXPECT_EQ(export_(), 0) << name;
    }
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(Jurnix, KeepsEveryRecordOfConcurrentWriters)
{
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([this, t] {
                const int32_t level = 8;
                for (int i = 0; i < per_thread; ++i) write_(0, &level, self_, L"w", L"%d:%d", t, i);
            });
    }
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), size_t{threads * per_thread});
    std::vector<int> next(threads, 0);
    for (const auto& r : records) {
        int t = -1, i = -1;
        ASSERT_EQ(std::swscanf(r.text.c_str(), L"%d:%d", &t, &i), 2) << r.text;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "records of one writer stay in its order";
    }
}

std::wstring temp_file_name(const wchar_t* name = L"log")
{
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"jurnix_" + name + L"_" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
}

// Read through the platform, which owns the path's form.
std::string bytes_of(const std::wstring& path)
{
    std::string bytes;
    const qz::framework::unique_handle handle(::CreateFileW(path.c_str(), GENERIC_READ,
                                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle) {
        char block[4096];
        DWORD read = 0;
        while (::ReadFile(handle.get(), block, sizeof block, &read, nullptr) && read > 0) bytes.append(block, read);
    }
    return bytes;
}

std::vector<std::string> lines_of(const std::wstring& path)
{
    std::istringstream file(bytes_of(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The library started on a log file of the test's own (and its rotated one),
// removed afterwards; settings changed by a case are put back.
class JurnixFile : public Jurnix {
protected:
    void SetUp() override
    {
        Jurnix::SetUp();
        ::DeleteFileW(path_.c_str());
        ::DeleteFileW(rotated_.c_str());
        ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", path_.c_str()));
        set_level_ = resolve<int32_t (*)(int32_t)>("LogSetLevel");
        set_max_size_ = resolve<int32_t (*)(uint64_t)>("LogSetMaxSize");
        ASSERT_TRUE(set_level_ && set_max_size_);
    }
    void TearDown() override
    {
        ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", nullptr);
        if (set_level_) set_level_(32);
        if (set_max_size_) set_max_size_(0);
        ::DeleteFileW(path_.c_str());
        ::DeleteFileW(rotated_.c_str());
    }
    void init() const { resolve<log_call_fn>("LogInit")(); }
    // Everything queued is on disk once it returns.
    void deinit() const { resolve<log_call_fn>("LogDeinit")(); }

    const std::wstring path_ = temp_file_name();
    const std::wstring rotated_ = path_ + L".1";
    int32_t (*set_level_)(int32_t) = nullptr;
    int32_t (*set_max_size_)(uint64_t) = nullptr;
};

TEST_F(JurnixFile, WritesOneLinePerRecordToTheFileNamedAtInit)
{
    const int32_t trace = 32, warning = 8;
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", nullptr);
    write_(0, &warning, self_, L"unlogged", L"before the variable");  // no file yet

    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", path_.c_str()));
    init();
    write_(1, &trace, self_, L"qzusbizclient_impl::Start", L"-> %s", L"qzusbizclient_impl::Start()");
    write_(0, &warning, self_, L"qzusbizclient_impl::GetDriveInfo", L"reply has error code: %d", 1236);
    write_(0, &warning, self_, L"qzusbizclient_impl::GetDriveInfo", L"drive %s", L"\u00C9\u4E2D:\\");  // UTF-8 on disk
    write_(0xFFFF, &trace, self_, L"qzusbizclient_impl::Start", L"<- %s [%d]", L"qzusbizclient_impl::Start()", 0);
    deinit();
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", nullptr);
    write_(0, &warning, self_, L"unlogged", L"after the variable");

    const auto lines = lines_of(path_);
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    ASSERT_EQ(lines.size(), 6u);
    const char* const expected[] = {
        "] LogInit",
        "] trace enter qzusbizclient_impl::Start: -> qzusbizclient_impl::Start()",
        "] warning message qzusbizclient_impl::GetDriveInfo: reply has error code: 1236",
        "] warning message qzusbizclient_impl::GetDriveInfo: drive \xC3\x89\xE4\xB8\xAD:\\",
        "] trace leave qzusbizclient_impl::Start: <- qzusbizclient_impl::Start() [0]",
        "] LogDeinit",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].size() > 24 ? lines[i].substr(4, 1) + lines[i].substr(10, 1) : "", "- ") << lines[i];
    }
}

// The file is named as the log starts: a name that comes later waits for the
// next start, and until then records go nowhere.
TEST_F(JurnixFile, TakesTheFileNamedWhenTheLogStarts)
{
    const int32_t warning = 8;
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", nullptr);
    init();
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", path_.c_str()));
    write_(0, &warning, self_, L"f", L"named after the start");
    deinit();
    init();
    write_(0, &warning, self_, L"f", L"named before the start");
    deinit();

    const auto lines = lines_of(path_);
    const auto has = [&](const char* text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    };
    EXPECT_FALSE(has("named after the start"));
    EXPECT_TRUE(has("named before the start"));
}

// Each text as the record's own line and as the capture has it: the plain
// conversions, what only the platform's printf makes, and texts and names too
// long to be queued as they are.
TEST_F(JurnixFile, WritesEachTextAsThePlatformFormatsIt)
{
    const std::wstring long_text(1500, L'x');
    const std::wstring long_name(400, L'n');
    struct text_case {
        std::function<void(log_write_fn, const int32_t*, HMODULE)> write;
        std::wstring function;
        std::wstring text;
    };
    const text_case cases[] = {
        {[](auto w, auto l, auto m) { w(0, l, m, L"f", L"%s|%hs|%d|%d", L"wide", "narrow", INT_MIN, 0); }, L"f",
         L"wide|narrow|-2147483648|0"},
        {[](auto w, auto l, auto m) { w(0, l, m, L"f", L"[%5d][%-3s][%x]", 42, L"a", 255); }, L"f",
         L"[   42][a  ][ff]"},
        {[](auto w, auto l, auto m) { w(0, l, m, L"f", L"%d%% %hd", 7, static_cast<short>(-3)); }, L"f", L"7% -3"},
        {[](auto w, auto l, auto m) { w(0, l, m, L"f", L"null %s", static_cast<const wchar_t*>(nullptr)); }, L"f",
         L"null (null)"},
        {[&](auto w, auto l, auto m) { w(0, l, m, L"f", L"%s", long_text.c_str()); }, L"f", long_text},
        {[&](auto w, auto l, auto m) { w(0, l, m, long_name.c_str(), L"named %d", 1); }, long_name, L"named 1"},
    };
    init();
    const int32_t level = 16;
    for (const text_case& c : cases) c.write(write_, &level, self_);
    deinit();

    const auto records = capture_.records();
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(path_))
        if (line.find("] info message ") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(records.size(), std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].text, cases[i].text);
        const std::string expected = "] info message " +
                                     std::string(cases[i].function.begin(), cases[i].function.end()) + ": " +
                                     std::string(cases[i].text.begin(), cases[i].text.end());
        EXPECT_TRUE(lines[i].ends_with(expected)) << lines[i];
    }
}

TEST_F(JurnixFile, WritesOnlyRecordsUpToTheLevel)
{
    const auto is_enabled = resolve<log_is_enabled_fn>("LogIsEnabled");
    const auto get_level = resolve<log_call_fn>("LogGetLevel");
    struct level_case {
        int32_t threshold;
        std::vector<std::string> written;
    };
    const level_case cases[] = {
        {4, {"error"}},
        {8, {"error", "warning"}},
        {16, {"error", "warning", "info"}},
        {32, {"error", "warning", "info", "trace"}},
        {0, {}},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.threshold);
        ::DeleteFileW(path_.c_str());
        set_level_(c.threshold);
        EXPECT_EQ(get_level(), c.threshold);
        EXPECT_EQ(is_enabled() != 0, c.threshold > 0);
        capture_.clear();
        init();
        for (const int32_t level : {4, 8, 16, 32}) write_(0, &level, self_, L"f", L"at %d", level);
        deinit();
        std::vector<std::string> written;
        for (const std::string& line : lines_of(path_))
            if (const size_t at = line.find("] "); line.find(" message f: at ") != std::string::npos)
                written.push_back(line.substr(at + 2, line.find(' ', at + 2) - at - 2));
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(capture_.records().size(), 4u) << "the capture keeps every record";
    }
}

// The writer is not woken for each record: a lone one still reaches the file
// while the library runs, with no record after it and no LogDeinit; so does
// the next, which finds the writer asleep once it wrote the first. Each start
// races the new writer to its first sleep: whichever comes first, the first
// record wakes it.
TEST_F(JurnixFile, WritesALoneRecordWithoutWaitingForMore)
{
    constexpr int starts = 20;
    const int32_t level = 16;
    for (int start = 0; start < starts; ++start) {
        init();
        bool written = true;
        for (const char* text : {"alone", "again"}) {
            write_(0, &level, self_, L"f", L"%hs %d", text, start);
            const std::string line = "] info message f: " + std::string(text) + " " + std::to_string(start) + "\r\n";
            const auto until = std::chrono::steady_clock::now() + qz::testing::generous;
            while (bytes_of(path_).find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
                ::Sleep(10);  // looked at again until it is there; the bound only catches a fault
            written = written && bytes_of(path_).find(line) != std::string::npos;
            if (!written) break;
        }
        deinit();
        ASSERT_TRUE(written) << "start " << start;
    }
}

TEST_F(JurnixFile, CountsTheRecordsAFullQueueDropped)
{
    constexpr int records = 10000;  // beyond the writer's queue
    init();
    capture_.hold_writer(true);
    const int32_t level = 16;
    for (int i = 0; i < records; ++i) write_(0, &level, self_, L"f", L"record %d", i);
    capture_.hold_writer(false);
    deinit();

    int written = 0, last = -1;
    uint64_t dropped = 0;
    bool in_order = true;
    for (const std::string& line : lines_of(path_)) {
        if (const size_t at = line.find("] info message f: record "); at != std::string::npos) {
            const int number = std::stoi(line.substr(at + 25));
            in_order = in_order && number > last && dropped == 0;
            last = number;
            ++written;
        } else if (line.ends_with("] LogDeinit")) {
            ++written;  // queued behind the records: written or counted like them
        } else if (const size_t note = line.find("] warning message jurnix: "); note != std::string::npos) {
            EXPECT_TRUE(line.ends_with(" records dropped: the writer fell behind")) << line;
            dropped += std::stoull(line.substr(note + 26));
        }
    }
    EXPECT_GT(dropped, 0u) << written;
    EXPECT_EQ(written + dropped, uint64_t{records} + 1) << "every record is written or counted";
    EXPECT_TRUE(in_order) << "the count follows the records written before it";
}

// Writers go on while the library stops and starts again: each record is
// written once, whether queued or written at once, and each writer's in its order.
TEST_F(JurnixFile, KeepsEveryWritersRecordsInOrderAcrossStops)
{
    constexpr int threads = 4;
    constexpr int per_thread = 1000;  // all of them fit the queue: none is dropped
    constexpr int cycles = 20;
    std::atomic<int> written{0};
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([this, t, &written] {
                const int32_t level = 16;
                for (int i = 0; i < per_thread; ++i) {
                    write_(0, &level, self_, L"w", L"%d:%d", t, i);
                    ++written;
                }
            });
        // Each start and each stop waits until the writers got further, so
        // that records meet the queue open, closing and closed.
        const auto progress = [&written](int step) {
            const int from = written.load();
            const auto until = std::chrono::steady_clock::now() + qz::testing::generous;
            while (written.load() < std::min(from + step, threads * per_thread) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        };
        for (int cycle = 0; cycle < cycles; ++cycle) {
            init();
            progress(threads * per_thread / cycles / 2);
            deinit();
            progress(threads);
        }
    }
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines_of(path_)) {
        EXPECT_EQ(line.find("records dropped"), std::string::npos) << line;
        const size_t at = line.find("] info message w: ");
        if (at == std::string::npos) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at + 18, "%d:%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(i, next[t]++) << "thread " << t << ": each record once, in the writer's order";
    }
    EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

TEST_F(JurnixFile, MovesAFullFileAsideAndGoesOnInANewOne)
{
    constexpr uint64_t cap = 4096;
    set_max_size_(cap);
    init();
    const int32_t level = 16;
    for (int i = 0; i < 300; ++i) write_(0, &level, self_, L"f", L"record %d of a file that is capped", i);
    deinit();

    const auto number_of = [](const std::string& line) {
        const size_t at = line.find("] info message f: record ");
        return at == std::string::npos ? -1 : std::stoi(line.substr(at + 25));
    };
    const auto rotated = lines_of(rotated_);
    const auto current = lines_of(path_);
    ASSERT_FALSE(rotated.empty());
    ASSERT_GE(current.size(), 2u);
    for (const std::wstring& file : {path_, rotated_}) EXPECT_LE(bytes_of(file).size(), cap);
    EXPECT_EQ(number_of(current[0]), number_of(rotated.back()) + 1) << "the new file goes on where the old one ended";
    EXPECT_EQ(number_of(current[current.size() - 2]), 299);
    EXPECT_NE(current.back().find("] LogDeinit"), std::string::npos);
}

TEST(JurnixCapture, KeepsNothingUnlessATestTurnedItOn)
{
    const qz::testing::copy_folder folder({L"jurnix.dll"});
    ASSERT_TRUE(folder.ready());
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_TESTBED_CAPTURE", nullptr));
    {
        const jurnix::capture uncaptured(folder.path(L"jurnix.dll").c_str(), jurnix::capture::attach);
        ::SetEnvironmentVariableW(L"QZ_TESTBED_CAPTURE", L"1");
        ASSERT_TRUE(uncaptured.ready());
        const auto write = qz::framework::proc<log_write_fn>(uncaptured.module(), "LogWrite");
        const int32_t level = 16;
        write(0, &level, nullptr, L"f", L"not kept");
        for (const char* call : {"LogInit", "LogDeinit"}) qz::framework::proc<log_call_fn>(uncaptured.module(), call)();
        EXPECT_TRUE(uncaptured.records().empty());
        EXPECT_TRUE(uncaptured.calls().empty());
    }
}

TEST_F(Jurnix, KeepsOnlyTheNewestRecords)
{
    const int32_t level = 32;
    constexpr int beyond = 10;
    for (int i = 0; i < int{jurnix_capture_most_kept} + beyond; ++i) write_(0, &level, self_, L"f", L"%d", i);
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), jurnix_capture_most_kept);
    EXPECT_EQ(records.front().text, std::to_wstring(beyond));
    EXPECT_EQ(records.back().text, std::to_wstring(int{jurnix_capture_most_kept} + beyond - 1));
}

#ifdef _WIN32
// The child's half of the case below: records only queued when the process exits.
void write_queued_records_and_exit(const std::wstring& path)
{
    const jurnix::capture capture;
    const auto write = qz::framework::proc<log_write_fn>(capture.module(), "LogWrite");
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", path.c_str());
    qz::framework::proc<log_call_fn>(capture.module(), "LogInit")();
    capture.hold_writer(true);
    const int32_t level = 16;
    for (int i = 0; i < 100; ++i) write(0, &level, nullptr, L"f", L"record %d", i);
    ::ExitProcess(0);
}

TEST(JurnixExit, WritesWhatIsQueuedWhenTheProcessExits)
{
    wchar_t child_log[MAX_PATH];
    if (::GetEnvironmentVariableW(L"QZ_JURNIX_EXIT_CHILD", child_log, MAX_PATH) > 0)
        write_queued_records_and_exit(child_log);
    const std::wstring path = temp_file_name(L"exit");

    ::DeleteFileW(path.c_str());
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=JurnixExit.*";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_JURNIX_EXIT_CHILD", path.c_str()));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    const BOOL started =
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    ::SetEnvironmentVariableW(L"QZ_JURNIX_EXIT_CHILD", nullptr);
    ASSERT_TRUE(started);
    const qz::framework::unique_handle thread(info.hThread), child(info.hProcess);
    const bool ended = ::WaitForSingleObject(child.get(), qz::testing::generous_ms) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(child.get(), 1);
    ASSERT_TRUE(ended);

    int records = 0;
    for (const std::string& line : lines_of(path))
        records += line.find("] info message f: record ") != std::string::npos;
    ::DeleteFileW(path.c_str());
    EXPECT_EQ(records, 100);
}
#endif

}  // namespace
