// The testbed logging library, called the way the module calls it.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/win32.h"
#include "jurnix_capture.h"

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
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(capture_.module(), name)));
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

    EXPECT_EQ(capture_.call_names(),
              (std::vector<std::wstring>{L"LogInit", L"LogDeinit", L"LogUninitBrevimo",
                                         L"LogRemoveModule(logging::CLogDLL::~CLogDLL)"}));
    const auto calls = capture_.calls();
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LT(calls[0].sequence, records[0].sequence);
    EXPECT_LT(records[0].sequence, calls[1].sequence);
}

TEST_F(Jurnix, AcceptsTheExportsItDoesNotImplement)
{
    for (const char* name : {"LogApplySettings", "LogSetSettingsFile", "LogEnable", "LogSetLevel", "LogSetPath",
                             "LogSetType", "LogSetMode", "LogSetMaxSize", "LogSetDepth", "LogMonitorSettings",
                             "LogTrackEvent", "LogTrackEventData", "LogGetLevel"}) {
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

std::wstring temp_file_name()
{
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"jurnix_log_" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
}

// Read through the platform, which owns the path's form.
std::vector<std::string> lines_of(const std::wstring& path)
{
    std::string bytes;
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        char block[4096];
        DWORD read = 0;
        while (::ReadFile(handle, block, sizeof block, &read, nullptr) && read > 0) bytes.append(block, read);
        ::CloseHandle(handle);
    }
    std::istringstream file(bytes);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST_F(Jurnix, WritesOneLinePerRecordToTheFileNamedByTheEnvironment)
{
    const std::wstring path = temp_file_name();
    ::DeleteFileW(path.c_str());
    const int32_t trace = 32, warning = 8;
    write_(0, &warning, self_, L"unlogged", L"before the variable");  // no file yet

    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", path.c_str()));
    resolve<log_call_fn>("LogInit")();
    write_(1, &trace, self_, L"qzusbizclient_impl::Start", L"-> %s", L"qzusbizclient_impl::Start()");
    write_(0, &warning, self_, L"qzusbizclient_impl::GetDriveInfo", L"reply has error code: %d", 1236);
    write_(0xFFFF, &trace, self_, L"qzusbizclient_impl::Start", L"<- %s [%d]", L"qzusbizclient_impl::Start()", 0);
    ::SetEnvironmentVariableW(L"QZ_JURNIX_LOG", nullptr);
    write_(0, &warning, self_, L"unlogged", L"after the variable");

    const auto lines = lines_of(path);
    ::DeleteFileW(path.c_str());
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    ASSERT_EQ(lines.size(), 4u);
    const char* const expected[] = {
        "] LogInit",
        "] trace enter qzusbizclient_impl::Start: -> qzusbizclient_impl::Start()",
        "] warning message qzusbizclient_impl::GetDriveInfo: reply has error code: 1236",
        "] trace leave qzusbizclient_impl::Start: <- qzusbizclient_impl::Start() [0]",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].size() > 24 ? lines[i].substr(4, 1) + lines[i].substr(10, 1) : "", "- ") << lines[i];
    }
}

}  // namespace
