// The Linux layer behaves as the module expects Windows to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "win32_layer.h"

namespace {

using probe_fn = HMODULE (*)();

// The folder of the test executable, with its trailing backslash kept so that a file name can be
// appended directly.
std::wstring own_directory()
{
    wchar_t path[4096];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 4096);
    std::wstring text(path, length);
    return text.substr(0, text.rfind(L'\\') + 1);
}

TEST(Modules, LoadBesideTheExecutableByBareNameAndFindAgain)
{
    const std::wstring directory = own_directory();
    ASSERT_EQ(directory.substr(0, 3), L"Z:\\");
    ::SetLastError(0);
    // This is the first of three loads. Each adds a reference although all return the same handle,
    // while the GetModuleHandleW lookups add none, so three FreeLibrary calls are due below.
    const HMODULE module = ::LoadLibraryW(L"layer_probe.dll");
    ASSERT_NE(module, nullptr) << ::GetLastError();
    EXPECT_EQ(::LoadLibraryW(L"LAYER_PROBE.DLL"), module);  // loaded modules match without case
    EXPECT_EQ(::LoadLibraryW((directory + L"layer_probe.dll").c_str()), module);
    EXPECT_EQ(::GetModuleHandleW(L"layer_probe.dll"), module);
    EXPECT_EQ(::GetModuleHandleW((directory + L"layer_probe.dll").c_str()), module);

    wchar_t path[4096];
    const DWORD length = ::GetModuleFileNameW(module, path, 4096);
    // The full path is reported although the module was loaded by its bare name.
    EXPECT_EQ(std::wstring(path, length), directory + L"layer_probe.dll");

    const auto own = reinterpret_cast<probe_fn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProbeOwnModule")));
    ASSERT_NE(own, nullptr);
    // The probe finds itself by the address of one of its functions and leaves the reference count
    // unchanged, so the count of three still holds.
    EXPECT_EQ(own(), module);
    ::SetLastError(0);
    // ProbeHidden has external linkage in the probe, so its name alone does not keep it from being
    // found.
    EXPECT_EQ(::GetProcAddress(module, "ProbeHidden"), nullptr) << "not in the export list";
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_PROC_NOT_FOUND});
    // A plain dlsym on the module's handle searches its dependencies too and would find malloc.
    EXPECT_EQ(::GetProcAddress(module, "malloc"), nullptr) << "a dependency's symbol is not an export";

    for (int i = 0; i < 2; ++i) EXPECT_TRUE(::FreeLibrary(module));
    EXPECT_EQ(::GetModuleHandleW(L"layer_probe.dll"), module) << "one reference left";
    EXPECT_TRUE(::FreeLibrary(module));
    ::SetLastError(0);
    // The last of the three references is gone, so the lookup by name must fail as well.
    EXPECT_EQ(::GetModuleHandleW(L"layer_probe.dll"), nullptr);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
}

TEST(Modules, FailuresCarryTheWindowsCodes)
{
    ::SetLastError(0);
    EXPECT_EQ(::LoadLibraryW(L"no_such_library.dll"), nullptr);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
    // A library of this name does lie beside the executable, so success here would mean that the
    // folder had been ignored.
    EXPECT_EQ(::LoadLibraryW(L"C:\\elsewhere\\layer_probe.dll"), nullptr);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});

    wchar_t path[8];
    // An invented handle must be refused with an error and not followed as a pointer.
    EXPECT_EQ(::GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), path, 8), 0u);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_MOD_NOT_FOUND});
    // A path that is too long returns the buffer size, 8, and not the length it needs: seven
    // characters are kept and the eighth is the NUL.
    EXPECT_EQ(::GetModuleFileNameW(nullptr, path, 8), 8u);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(path[7], L'\0');
    // Compares with the folder only, which works as long as the folder's text has at least seven
    // characters.
    EXPECT_EQ(std::wstring(path), own_directory().substr(0, 7)) << "cut and terminated";
}

TEST(Modules, OwnModuleFromAnAddress)
{
    HMODULE module = nullptr;
    // With the address flag the name parameter carries an address, here that of a function in the
    // executable. The second flag means there is no reference to give back.
    ASSERT_TRUE(
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&own_directory), &module));
    EXPECT_EQ(module, ::GetModuleHandleW(nullptr));
    // Starts out non-null, so the check below proves that a failed call clears it.
    HMODULE none = reinterpret_cast<HMODULE>(0x1);
    EXPECT_FALSE(::GetModuleHandleExW(0, L"no_such_library.dll", &none));
    EXPECT_EQ(none, nullptr);
}

TEST(Modules, AThreadGivesItsModuleBackAsItLeaves)
{
    const HMODULE module = ::LoadLibraryW(L"layer_probe.dll");
    ASSERT_NE(module, nullptr);
    using start_fn = HANDLE (*)();
    const auto start =
        reinterpret_cast<start_fn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProbeStartThread")));
    ASSERT_NE(start, nullptr);
    // The probe takes a second reference for the thread before creating it, so the module is now
    // held by the test and by the thread.
    HANDLE const thread = start();
    ASSERT_NE(thread, nullptr);
    // Freed before the wait on purpose: the thread may still be running the module's code, and
    // only its own reference protects that code.
    EXPECT_TRUE(::FreeLibrary(module));  // the thread's reference keeps it loaded until it leaves
    // The thread leaves through FreeLibraryAndExitThread, so its reference must be gone by the
    // time the wait succeeds.
    EXPECT_EQ(::WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(::GetModuleHandleW(L"layer_probe.dll"), nullptr) << "unloaded with the thread off its code";
    EXPECT_TRUE(::CloseHandle(thread));
}

TEST(Events, ManualAndAutoReset)
{
    // The second argument selects manual reset, the third the initial state: this event starts
    // unset, the next one starts set.
    HANDLE const manual = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE const automatic = ::CreateEventW(nullptr, FALSE, TRUE, nullptr);
    // A timeout of 0 only polls, so an unset event reports a timeout at once.
    EXPECT_EQ(::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    std::thread setter([&] { ::SetEvent(manual); });
    // It does not matter whether the setter runs before or after this wait begins, because a
    // manual event stays set.
    EXPECT_EQ(::WaitForSingleObject(manual, 30000), WAIT_OBJECT_0);
    // The thread must be joined before its object is destroyed, or the program is terminated.
    setter.join();
    EXPECT_EQ(::WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "stays set";
    EXPECT_TRUE(::ResetEvent(manual));
    EXPECT_EQ(::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    // The successful wait itself resets the event, so the same poll on the next line times out.
    EXPECT_EQ(::WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "one waiter let through";
    EXPECT_TRUE(::CloseHandle(manual));
    EXPECT_TRUE(::CloseHandle(automatic));
    // A wait on a closed handle has to report failure and not a timeout.
    EXPECT_EQ(::WaitForSingleObject(manual, 0), WAIT_FAILED);
}

TEST(LastError, IsPerThread)
{
    ::SetLastError(1234);
    DWORD other = 0;
    // The new thread must not see 1234, and its own 87 must not reach this thread. Joining in the
    // same statement makes it fine to read other afterwards.
    std::thread([&] {
        other = ::GetLastError();
        ::SetLastError(87);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(::GetLastError(), 1234u);
}

TEST(Text, MalformedUtf8BecomesReplacementCharacters)
{
    // E2 82 is the start of a three-byte character cut short and gives one mark, while C0 can
    // start nothing, so C0 AF gives two. The last case is well-formed, and its four-byte character
    // fills a single 32-bit wchar_t. The z after the bytes also ends the hex escape, which a
    // letter from a to f would extend.
    struct conversion_case {
        const char* input;
        std::wstring expected;
    };
    // As the platform converts them (flags 0): one U+FFFD per maximal ill-formed part.
    const conversion_case cases[] = {
        {"a\x80z", L"a\xFFFDz"},
        {"a\xC3z", L"a\xFFFDz"},
        {"a\xE2\x82z", L"a\xFFFDz"},
        {"a\xF0\x9F\x98z", L"a\xFFFDz"},
        {"a\xC0\xAFz", L"a\xFFFD\xFFFDz"},
        {"a\xED\xA0\x80z", L"a\xFFFD\xFFFDz"},
        {"a\xF4\x90\x80\x80z", L"a\xFFFD\xFFFD\xFFFDz"},
        {"a\xF8\x88\x80\x80\x80z", L"a\xFFFD\xFFFD\xFFFD\xFFFD\xFFFDz"},
        {"\xE2\x82", L"\xFFFD"},
        {"\xF0\x9F\x98\x80\xC3\xA9", L"\U0001F600\u00e9"},
    };
    for (const conversion_case& c : cases) {
        wchar_t out[32];
        const int length = ::MultiByteToWideChar(CP_UTF8, 0, c.input, -1, out, 32);
        // Must stop the test on failure: with a length of 0, the length - 1 below would turn into
        // a huge size.
        ASSERT_GT(length, 0) << c.input;
        EXPECT_EQ(std::wstring(out, static_cast<size_t>(length - 1)), c.expected) << c.input;
    }
}

TEST(Text, ConversionsMeasureAndReportLikeWindows)
{
    EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, 0, "", -1, nullptr, 0), 1);
    EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9", -1, nullptr, 0), 2);
    ::SetLastError(0);
    EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, nullptr, 0), 0);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    wchar_t small[2];
    // Three characters and the NUL need 4 places, and only 2 are there.
    EXPECT_EQ(::MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});

    // 0xD800 is a lone surrogate and 0x110000 lies just past the last code point, 0x10FFFF; each
    // becomes the three bytes EF BF BD.
    const wchar_t text[] = {L'a', static_cast<wchar_t>(0xD800), L'\u00e9', static_cast<wchar_t>(0x110000), 0};
    char out[16];
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 16, nullptr, nullptr);
    // The bytes are 1 + 3 + 2 + 3 = 9 and the NUL makes 10, so this checks the returned length
    // too.
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)),
              std::string("a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD", 9) + '\0');
    ::SetLastError(0);
    EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(::WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST(Text, SystemTextsForKnownCodesOnly)
{
    char text[64];
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The length returned covers the closing line break: 18 characters and 2 make 20.
    const DWORD length = ::FormatMessageA(flags, nullptr, 87, 0, text, sizeof text, nullptr);
    EXPECT_EQ(std::string(text, length), "Invalid parameter.\r\n");
    ::SetLastError(0);
    EXPECT_EQ(::FormatMessageA(flags, nullptr, 595, 0, text, sizeof text, nullptr), 0u);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_MR_MID_NOT_FOUND});
    // The 20 characters do not fit in 5, and the call must fail instead of cutting the text.
    EXPECT_EQ(::FormatMessageA(flags, nullptr, 87, 0, text, 5, nullptr), 0u);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
}

TEST(Text, WidePrintfReadsTheMsvcrtWay)
{
    wchar_t out[64];
    // In this wide printf %s and %ls take wide text, %hs and %S narrow text, unlike standard C,
    // where a plain %s is narrow. The narrow bytes C3 A9 are read as UTF-8 and count as one
    // character, which brings the total to 20.
    EXPECT_EQ(::_snwprintf(out, 64, L"%s|%hs|%d|%04u|%%|%ls|%S", L"w\u00e9", "n\xC3\xA9", -42, 7u, L"l", "S"), 20);
    EXPECT_EQ(std::wstring(out), L"w\u00e9|n\u00e9|-42|0007|%|l|S");
    // Filled with x beforehand, so a place the call leaves unwritten would show.
    wchar_t tight[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_EQ(::_snwprintf(tight, 4, L"%s", L"abcdef"), -1);
    // On overflow all four places hold text and there is no NUL, so the string must be built with
    // an explicit length.
    EXPECT_EQ(std::wstring(tight, 4), L"abcd");
    EXPECT_EQ(::_snwprintf(tight, 4, L"%s", L"abcd"), 4) << "fits exactly, without its NUL";
    EXPECT_EQ(::_snwprintf(tight, 4, L"%d", 123), 3);
    EXPECT_EQ(std::wstring(tight), L"123") << "one short of the buffer: terminated";
}

TEST(Security, TheUserSidComesFromTheUid)
{
    // The layer accepts only the caller's own process id here.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(process, TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call only asks for the size and is expected to fail; the second uses a buffer of
    // exactly that size.
    EXPECT_FALSE(::GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    char* text = nullptr;
    // User.Sid points into buffer, so the text has to be made while buffer is alive and not
    // resized.
    ASSERT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    EXPECT_EQ(std::string(text), "S-1-5-21-0-0-0-" + std::to_string(1000u + ::geteuid()));
    ::LocalFree(text);
    EXPECT_TRUE(::CloseHandle(token));
    EXPECT_TRUE(::CloseHandle(process));
    EXPECT_FALSE(::CloseHandle(process)) << "a closed handle is refused";
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

TEST(Paths, RelativeAsTheShellDecides)
{
    // Only a leading backslash or a colon in second place makes a path absolute, so /x is relative
    // here.
    for (const wchar_t* relative : {L"", L"x", L"/x", L"sub\\x.dll"})
        EXPECT_TRUE(::PathIsRelativeW(relative)) << relative;
    // C:x is absolute by this rule, although it depends on the current folder of drive C:.
    for (const wchar_t* absolute : {L"\\x", L"C:x", L"C:\\x", L"\\\\s\\x", L"Z:\\work"})
        EXPECT_FALSE(::PathIsRelativeW(absolute)) << absolute;
    EXPECT_TRUE(::PathIsRelativeW(nullptr));
}

// The process's descriptors open on host_path (a test's are all below 4096).
int descriptors_on(const std::string& host_path)
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char target[4096];
        // On Linux each entry here is a link that names the file its descriptor is open on.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        // readlink adds no NUL, so the length marks the end. An unused number returns -1 and is
        // skipped.
        if (length > 0 && host_path == std::string_view(target, static_cast<size_t>(length))) ++count;
    }
    return count;
}

TEST(Files, ATempFileRoundTripsThroughWindowsPaths)
{
    wchar_t folder[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, folder), 0u);
    // The process id keeps test runs at the same time from sharing a file.
    const std::wstring path = std::wstring(folder) + L"win32_layer_" + std::to_wstring(::GetCurrentProcessId());
    EXPECT_EQ(path.substr(0, 3), L"Z:\\");
    {
        // OPEN_ALWAYS creates the file if it is not there yet. One left over from an earlier run
        // would be appended to, and the exact comparison below would then fail.
        HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(::WriteFile(file, "line\r\n", 6, &written, nullptr));
        EXPECT_EQ(written, 6u);
        EXPECT_TRUE(::CloseHandle(file));
    }
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char text[16];
    DWORD read = 0;
    // The buffer is larger than the 6 bytes written, so surplus content in the file would show in
    // the comparison.
    EXPECT_TRUE(::ReadFile(file, text, sizeof text, &read, nullptr));
    EXPECT_EQ(std::string(text, read), "line\r\n");
    std::string host_path(path.begin() + 2, path.end());  // "Z:" off; ASCII, as the temp folder is here
    std::replace(host_path.begin(), host_path.end(), '\\', '/');
    // Exactly one also proves that closing the writer released its descriptor. The links show
    // resolved paths, so the temp folder must not be reached through a symbolic link.
    EXPECT_EQ(descriptors_on(host_path), 1);
    EXPECT_TRUE(::CloseHandle(file));
    EXPECT_EQ(descriptors_on(host_path), 0) << "a closed handle gives its descriptor back";
    EXPECT_TRUE(::DeleteFileW(path.c_str()));
    // The second attempt fails because the first really removed the file.
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
}

TEST(Environment, SetReadAndRemove)
{
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_LAYER_TEST", L"v\u00e9"));
    wchar_t value[8];
    EXPECT_EQ(::GetEnvironmentVariableW(L"QZ_LAYER_TEST", value, 8), 2u);
    EXPECT_EQ(std::wstring(value), L"v\u00e9");
    // When it does not fit, the result is the size needed with the NUL, here 3, so a caller can
    // tell the cases apart by comparing with its buffer size.
    EXPECT_EQ(::GetEnvironmentVariableW(L"QZ_LAYER_TEST", value, 2), 3u) << "the size it needs";
    // A null value removes the variable, and the lookup after it must report it as missing, not as
    // empty.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QZ_LAYER_TEST", nullptr));
    EXPECT_EQ(::GetEnvironmentVariableW(L"QZ_LAYER_TEST", value, 8), 0u);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_ENVVAR_NOT_FOUND});
}

TEST(CriticalSection, IsRecursive)
{
    // If the section were not recursive, the second enter would block, and this test would hang
    // instead of reporting a failure.
    CRITICAL_SECTION section;
    ::InitializeCriticalSection(&section);
    ::EnterCriticalSection(&section);
    ::EnterCriticalSection(&section);
    ::LeaveCriticalSection(&section);
    ::LeaveCriticalSection(&section);
    ::DeleteCriticalSection(&section);
}

}  // namespace
