// The explorer application's settings and the user's pipe path.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bus/bus_settings.h"

namespace {

using namespace qz::bus;

TEST(ExplorerSettings, HoldTheChannelAndTheUsersPipe)
{
    const bus_settings settings = make_explorer_bus_settings();
    EXPECT_EQ(settings.app, "explorer");
    EXPECT_TRUE(settings.first_switch);
    EXPECT_TRUE(settings.second_switch);
    EXPECT_EQ(settings.channels, std::vector<std::string>{"cl.qzagent.explorer.actions"});
    ASSERT_EQ(settings.endpoints.size(), 1u);
    const bus_endpoint& endpoint = settings.endpoints[0];
    EXPECT_EQ(endpoint.name, std::string("\\\\.\\PIPE\\local\\quoril\\explorer.actions\\") + user_sid_string());
    EXPECT_EQ(std::get<int32_t>(endpoint.parameter), 1);
    const auto& owned = std::get<std::vector<owned_endpoint_channel>>(endpoint.channel_list);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].name, "cl.qzagent.explorer.actions");
    EXPECT_EQ(owned[0].kind, 3);
    EXPECT_EQ(owned[0].owner, "qzagent");
}

TEST(ExplorerSettings, ComputeTheSidOncePerProcess)
{
    const std::string expected = compute_user_sid(platform_sid_api());
    EXPECT_EQ(expected.rfind("S-1-", 0), 0u) << expected;
    std::vector<std::thread> threads;
    std::vector<const std::string*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &user_sid_string(); });
    for (std::thread& thread : threads) thread.join();
    for (const std::string* sid : seen) {
        EXPECT_EQ(sid, &user_sid_string());
        EXPECT_EQ(*sid, expected);
    }
}

// Fake platform calls: each step can fail; every obtained handle must go back.
struct fake_sid_platform {
    static inline int fail_at = 0;  // 1 OpenProcess, 2 OpenProcessToken, 3 sizing, 4 query, 5 conversion
    static inline std::vector<std::string> calls;

    static HANDLE WINAPI open_process(DWORD access, BOOL, DWORD)
    {
        calls.push_back("OpenProcess " + std::to_string(access));
        return fail_at == 1 ? nullptr : reinterpret_cast<HANDLE>(0x10);
    }
    static BOOL WINAPI open_process_token(HANDLE, DWORD access, HANDLE* token)
    {
        calls.push_back("OpenProcessToken " + std::to_string(access));
        if (fail_at == 2) return FALSE;
        *token = reinterpret_cast<HANDLE>(0x20);
        return TRUE;
    }
    static BOOL WINAPI get_token_information(HANDLE, TOKEN_INFORMATION_CLASS, void* buffer, DWORD, DWORD* needed)
    {
        calls.push_back(buffer ? "GetTokenInformation buffer" : "GetTokenInformation size");
        if (!buffer) {
            *needed = fail_at == 3 ? 0 : sizeof(TOKEN_USER);
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        static_cast<TOKEN_USER*>(buffer)->User.Sid = reinterpret_cast<PSID>(0x30);
        return fail_at == 4 ? FALSE : TRUE;
    }
    static BOOL WINAPI convert(PSID, char** text)
    {
        calls.push_back("ConvertSidToStringSidA");
        if (fail_at == 5) return FALSE;
        *text = text_;
        return TRUE;
    }
    static HLOCAL WINAPI local_free(HLOCAL)
    {
        calls.push_back("LocalFree");
        return nullptr;
    }
    static BOOL WINAPI close_handle(HANDLE handle)
    {
        calls.push_back("CloseHandle " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
        return TRUE;
    }
    static inline char text_[] = "S-1-5-21-7";
    static constexpr sid_api api{open_process, open_process_token, get_token_information,
                                 convert,      local_free,         close_handle};
};

TEST(UserSid, GivesBackWhatItObtainedOnEveryPath)
{
    struct expectation {
        int fail_at;
        std::string sid;
        std::vector<std::string> calls;
    };
    const std::vector<expectation> cases{
        {0,
         "S-1-5-21-7",
         {"OpenProcess 1024", "OpenProcessToken 8", "GetTokenInformation size", "GetTokenInformation buffer",
          "ConvertSidToStringSidA", "LocalFree", "CloseHandle 32", "CloseHandle 16"}},
        {1, "", {"OpenProcess 1024"}},
        {2, "", {"OpenProcess 1024", "OpenProcessToken 8", "CloseHandle 16"}},
        {3,
         "",
         {"OpenProcess 1024", "OpenProcessToken 8", "GetTokenInformation size", "CloseHandle 32", "CloseHandle 16"}},
        {4,
         "",
         {"OpenProcess 1024", "OpenProcessToken 8", "GetTokenInformation size", "GetTokenInformation buffer",
          "CloseHandle 32", "CloseHandle 16"}},
        {5,
         "",
         {"OpenProcess 1024", "OpenProcessToken 8", "GetTokenInformation size", "GetTokenInformation buffer",
          "ConvertSidToStringSidA", "CloseHandle 32", "CloseHandle 16"}},
    };
    for (const expectation& c : cases) {
        fake_sid_platform::fail_at = c.fail_at;
        fake_sid_platform::calls.clear();
        EXPECT_EQ(compute_user_sid(fake_sid_platform::api), c.sid) << "failing step " << c.fail_at;
        EXPECT_EQ(fake_sid_platform::calls, c.calls) << "failing step " << c.fail_at;
    }
}

TEST(UserSid, WithoutItThePipePathEndsInTheBackslash)
{
    EXPECT_EQ(explorer_pipe_path(""), "\\\\.\\PIPE\\local\\quoril\\explorer.actions\\");
}

}  // namespace
