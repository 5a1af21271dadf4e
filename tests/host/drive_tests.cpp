// What the agent's module service and the command-line client answer about the
// drives that users have: folders mapped as drives of the Wine prefix through
// its mount manager, each holding what such a drive holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process_harness.h"
#include "zorva_host.h"

#include <winioctl.h>

namespace {

using namespace qz_host_tests;
using json = nlohmann::json;

// Wine's mount manager defines and removes drive letters while the prefix runs
// (what winecfg does), each with the type GetDriveType answers for it (any
// type but unknown, which it takes for fixed).
constexpr DWORD define_unix_drive = CTL_CODE(0x6d, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// Header of the request, sent as raw bytes, so the order and width of the fields must stay as they
// are. The offsets count from the start of the buffer that holds both the header and the strings
// behind it.
struct unix_drive_request {
    ULONG size;
    ULONG type;
    ULONG fs_type;
    DWORD serial;
    ULONGLONG unix_dev;
    WCHAR letter;
    USHORT mount_point_offset;
    USHORT device_offset;
    USHORT label_offset;
};

// Defines the letter as a drive of TYPE on the folder. With DRIVE_NO_ROOT_DIR it removes the
// letter instead, and the folder may then be empty. False means the manager could not be opened or
// refused the request.
bool define_drive(wchar_t letter, UINT type, const std::string& unix_folder)
{
    const handle manager(::CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!manager) return false;
    // Room for the header, the folder's name and its terminator: the header takes 32 bytes, so
    // "/tmp/a" needs 32 + 6 + 1 = 39. The zero fill supplies the terminator, which string::copy
    // below does not write.
    std::vector<char> buffer(sizeof(unix_drive_request) + unix_folder.size() + 1, '\0');
    unix_drive_request request{};
    request.size = static_cast<ULONG>(buffer.size());
    request.type = type;
    request.letter = static_cast<WCHAR>(::towlower(letter));
    // A removal names no folder, so its mount point offset stays 0.
    if (type != DRIVE_NO_ROOT_DIR) {
        request.mount_point_offset = sizeof(request);
        unix_folder.copy(buffer.data() + sizeof(request), unix_folder.size());
    }
    // Copied once the fields are final. The folder's name starts right behind these bytes, so it
    // is not overwritten.
    memcpy(buffer.data(), &request, sizeof(request));
    DWORD returned = 0;
    return ::DeviceIoControl(manager.get(), define_unix_drive, buffer.data(), static_cast<DWORD>(buffer.size()),
                             nullptr, 0, &returned, nullptr) != FALSE;
}

// The Unix path behind a Windows path, or an empty string when it can't be had. The function that
// converts it is an export of Wine's own kernel32, so it is looked up at run time; on a system
// without it the lookup gives null.
std::string unix_name(const std::wstring& path)
{
    using to_unix_fn = char*(__cdecl*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<to_unix_fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return {};
    char* name = to_unix(path.c_str());
    if (!name) return {};
    // The name is a block of the process heap that the caller must free, so it is copied before
    // HeapFree.
    std::string result(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

// A folder as a drive of TYPE on a free letter, removed again at the end.
class mapped_drive {
public:
    // Tries the letters from Y down to M, passing over those in use and going on to the next when
    // the manager refuses one. The first success ends the loop; if none succeeds letter_ stays 0
    // and mapped() is false. The body reads the member, as the parameter has been moved from.
    mapped_drive(UINT type, std::string unix_folder) : unix_folder_(std::move(unix_folder))
    {
        // One bit for each letter, A being bit 0: Y is tested with 1 << 24.
        const DWORD taken = ::GetLogicalDrives();
        // From the end of the alphabet: E: is the demo's and K: the kit test's.
        for (wchar_t letter = L'Y'; letter > L'L' && !letter_; --letter)
            if (!(taken & (1u << (letter - L'A'))) && define_drive(letter, type, unix_folder_)) letter_ = letter;
    }
    mapped_drive(const mapped_drive&) = delete;
    mapped_drive& operator=(const mapped_drive&) = delete;
    ~mapped_drive()
    {
        // With no letter mapped there is nothing to remove, and no request is sent.
        if (letter_) define_drive(letter_, DRIVE_NO_ROOT_DIR, {});
    }
    bool mapped() const noexcept { return letter_ != 0; }
    // Meaningful only once mapped() is true; otherwise the text starts with a null character
    // instead of a letter.
    std::wstring root() const { return std::wstring(1, letter_) + L":\\"; }

private:
    std::string unix_folder_;
    wchar_t letter_ = 0;
};

// An empty folder of the temporary folder, with what FILL puts in it; removed at the end.
class drive_folder {
public:
    // temp_file only makes up a name, unique by process ID and counter; the folder itself is made
    // here.
    drive_folder() : path_(temp_file(L"drive")) { ::CreateDirectoryW(path_.c_str(), nullptr); }
    drive_folder(const drive_folder&) = delete;
    drive_folder& operator=(const drive_folder&) = delete;
    ~drive_folder() { remove(path_); }
    const std::wstring& path() const noexcept { return path_; }

private:
    // Deletes the tree depth first, since RemoveDirectoryW takes only an empty folder. Attributes
    // are reset before each deletion because a read-only file or folder would refuse it. Failures
    // are ignored: this is clean-up and decides no test.
    static void remove(const std::wstring& path)
    {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                // Following these two entries would recurse into the same folder without end, or
                // into its parent and delete what lies beside it.
                if (name == L"." || name == L"..") continue;
                const std::wstring child = path + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove(child);
                else {
                    ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                    ::DeleteFileW(child.c_str());
                }
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(path.c_str());
    }
    std::wstring path_;
};

// Makes a new file with exactly this text. CREATE_NEW makes it fail when the name exists, so a
// test can't overwrite something already there by accident.
bool write_file(const std::wstring& path, const std::string& text)
{
    const handle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // The handle is tested first, so nothing is written through an invalid one; a write that
    // stored fewer bytes counts as a failure.
    return file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// What an autorun.inf folder must carry, all three together, to count as protection in these
// tests.
constexpr DWORD guard_attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD needs_force = 4320;  // qzusbiz immunize of a drive that is not removable
// Written with "\r\n", but read_file drops each "\r", so the text expected back has "\n" alone.
const std::string user_autorun = "[autorun]\r\nopen=setup.exe\r\n";

// What the drive holds before, and what must hold of it afterwards.
struct drive_kind {
    const char* name;
    UINT type;
    // Fills the folder before it is mapped as a drive. check_kind does not call it; the test does.
    std::function<void(const std::wstring& folder)> build;
    bool removable;
    // The process's exit code, which is 0 or the error's own number.
    DWORD immunize_code;        // qzusbiz immunize DRIVE
    std::string immunize_says;  // on stdout for 0, on stderr otherwise
    bool immunized_after;
    // Gets the folder that check_kind was given, without a trailing backslash, and looks at the
    // files themselves instead of asking the client.
    std::function<void(const std::wstring& folder)> check;
};

// One agent serves every drive of the suite.
class Drives : public ::testing::Test {
protected:
    static void SetUpTestSuite() { agent_ = std::make_unique<agent>(); }
    static void TearDownTestSuite()
    {
        // The exit code is checked here because the agent's destructor also stops it but drops the
        // result. The pointer is null if the set-up threw before the agent was made.
        if (agent_) {
            EXPECT_EQ(agent_->stop(), 0u);
        }
        agent_.reset();
    }
    // Fails each test at once when the agent did not signal that it was ready, instead of letting
    // every client call fail in turn.
    void SetUp() override { ASSERT_TRUE(agent_ && agent_->ready()); }

    // "qzusbiz info --json ROOT" as it answered.
    static json info(const std::wstring& root)
    {
        const cli_result result = qzusbiz(L"info --json " + root);
        EXPECT_EQ(result.code, 0u) << result.out << result.err;
        // With exceptions turned off, output that is not JSON gives a discarded value here instead
        // of throwing.
        return json::parse(result.out, nullptr, false);
    }

    // Each step of a user's session on a drive of this KIND held in FOLDER.
    static void check_kind(const drive_kind& kind, const mapped_drive& drive, const std::wstring& folder)
    {
        SCOPED_TRACE(kind.name);
        // An ASSERT leaves check_kind only; the caller goes on with its next drive.
        ASSERT_TRUE(drive.mapped()) << "the mount manager mapped no letter";
        // Makes sure that the mapping took effect with the type asked for, as the answers below
        // are judged by it.
        ASSERT_EQ(::GetDriveTypeW(drive.root().c_str()), kind.type);

        const json before = info(drive.root());
        // The default is the opposite of what is expected, so an answer without the key fails too.
        // The other value() calls here do the same.
        EXPECT_EQ(before.value("removable", !kind.removable), kind.removable) << before;
        EXPECT_EQ(before.value("immunized", true), false) << before;

        const cli_result immunized = qzusbiz(L"immunize " + drive.root());
        EXPECT_EQ(immunized.code, kind.immunize_code) << immunized.out << immunized.err;
        // The stream is picked by the expected code, not the actual one; if they differ, both
        // streams are shown in the failure.
        EXPECT_TRUE(contains(kind.immunize_code == 0 ? immunized.out : immunized.err, kind.immunize_says))
            << immunized.out << immunized.err;

        // Asked again through a new client process, so the state comes from the drive or the agent
        // and not from the client that immunized it.
        const json after = info(drive.root());
        EXPECT_EQ(after.value("immunized", !kind.immunized_after), kind.immunized_after) << after;
        kind.check(folder);
    }

    // Static, so that the suite's set-up can fill it before a fixture exists and the checks
    // written as lambdas in a test can read the agent's log.
    static std::unique_ptr<agent> agent_;
};
std::unique_ptr<agent> Drives::agent_;

DWORD attributes_of(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

// Passes when autorun.inf is a folder, hidden and system; further attributes don't matter.
void is_protected(const std::wstring& folder)
{
    const DWORD attributes = attributes_of(folder + L"\\autorun.inf");
    // Needed beside the next check: INVALID_FILE_ATTRIBUTES has all bits set, so a missing
    // autorun.inf would pass the mask comparison.
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & guard_attributes, guard_attributes) << std::hex << attributes;
}

// Passes when neither a file nor a folder named autorun.inf can be found.
void holds_no_protection(const std::wstring& folder)
{
    EXPECT_EQ(attributes_of(folder + L"\\autorun.inf"), INVALID_FILE_ATTRIBUTES) << "the drive was written";
}

TEST_F(Drives, EachKindOfDriveIsAnsweredForWhatItHolds)
{
    const drive_kind kinds[] = {
        {"an empty removable drive", DRIVE_REMOVABLE, [](const std::wstring&) {}, true, 0, "immunized", true,
         is_protected},
        {"an autorun.inf file of the user's", DRIVE_REMOVABLE,
         [](const std::wstring& folder) { ASSERT_TRUE(write_file(folder + L"\\autorun.inf", user_autorun)); }, true,
         ERROR_ALREADY_EXISTS, "holds a file named autorun.inf, left as it is", false,
         [](const std::wstring& folder) {
             // None of these bits may be set. A file that has vanished fails here too, as
             // INVALID_FILE_ATTRIBUTES sets them all.
             EXPECT_EQ(attributes_of(folder + L"\\autorun.inf") & (guard_attributes | FILE_ATTRIBUTE_READONLY), 0u)
                 << "the file's attributes were changed";
             EXPECT_EQ(read_file(folder + L"\\autorun.inf"), "[autorun]\nopen=setup.exe\n") << "the file was changed";
             // The agent's answer says what to do as well.
             EXPECT_TRUE(contains(agent_->log(), "autorun.inf is a file, left as it is; look at what it holds"))
                 << agent_->log();
         }},
        {"an incomplete protection holding files", DRIVE_REMOVABLE,
         [](const std::wstring& folder) {
             // A plain folder without the hidden and system attributes: immunizing must add them
             // and keep the file inside.
             ASSERT_TRUE(::CreateDirectoryW((folder + L"\\autorun.inf").c_str(), nullptr));
             ASSERT_TRUE(write_file(folder + L"\\autorun.inf\\kept.txt", "kept"));
         },
         true, 0, "immunized", true,
         [](const std::wstring& folder) {
             is_protected(folder);
             EXPECT_EQ(read_file(folder + L"\\autorun.inf\\kept.txt"), "kept");
         }},
        {"a CD-ROM", DRIVE_CDROM, [](const std::wstring&) {}, false, needs_force, "is an optical drive, not removable",
         false, holds_no_protection},
        {"a network drive", DRIVE_REMOTE, [](const std::wstring&) {}, false, needs_force,
         "is a network drive, not removable", false, holds_no_protection},
        {"a RAM disk", DRIVE_RAMDISK, [](const std::wstring&) {}, false, needs_force, "is a RAM disk, not removable",
         false, holds_no_protection},
        {"a fixed disk", DRIVE_FIXED, [](const std::wstring&) {}, false, needs_force, "is fixed, not removable", false,
         holds_no_protection},
    };
    for (const drive_kind& kind : kinds) {
        // Declared before the drive and so destroyed after it: the letter is removed first, then
        // the folder behind it is deleted. Both are gone before the next kind begins.
        const drive_folder folder;
        kind.build(folder.path());
        const mapped_drive drive(kind.type, unix_name(folder.path()));
        check_kind(kind, drive, folder.path());
    }
}

// The medium comes from the tests' set-up (a folder nobody may write in, made
// so from the host's side): from Windows no folder can be made read-only.
TEST_F(Drives, AReadOnlyMediumIsAnsweredWithTheFileSystemsCode)
{
    const char* const unix_folder = std::getenv("QZ_READ_ONLY_MEDIUM");
    if (!unix_folder) GTEST_SKIP() << "QZ_READ_ONLY_MEDIUM names no read-only folder (ctest sets it)";
    // The variable already holds a Unix path, so it goes to the mount manager without unix_name.
    const mapped_drive drive(DRIVE_REMOVABLE, unix_folder);
    ASSERT_TRUE(drive.mapped());
    const std::wstring probe = drive.root() + L"probe";
    // Shows whether the medium really refuses writing. If the probe can be made the test has no
    // subject, so the probe is removed and the test skipped.
    if (::CreateDirectoryW(probe.c_str(), nullptr)) {
        ::RemoveDirectoryW(probe.c_str());
        GTEST_SKIP() << unix_folder << " can be written here (a superuser on a file system without the immutable flag)";
    }
    // Read straight after the failed CreateDirectoryW, before another call can replace it. It
    // becomes the expected code: if the file system gives 5, the client must exit with 5 and print
    // "the agent answered error 5".
    const DWORD denied = ::GetLastError();
    const drive_kind kind{"a read-only medium",
                          DRIVE_REMOVABLE,
                          [](const std::wstring&) {},
                          true,
                          denied,
                          "the agent answered error " + std::to_string(denied),
                          false,
                          holds_no_protection};
    // No Windows path of the folder is at hand, so the check goes through the drive itself: "Y:\"
    // is cut to "Y:", and the check appends "\autorun.inf".
    check_kind(kind, drive, drive.root().substr(0, 2));
}

// The plug-in's module service in this process, called as the module client
// calls it; its module events are kept.
class module_service {
public:
    // Finds the plug-in, takes its function table and creates an instance. A failure at any of
    // these steps leaves instance_ null, which ready() reports; call() must not be used then.
    module_service()
    {
        void* plugin = nullptr;
        if (serv_main_.locator().find_plugin(zorva::zorva_client_plugin_name, &zorva::IID_ZorvaClientPlugin, &plugin) !=
            0)
            return;
        table_ = static_cast<IZorvaClientPlugin*>(plugin)->get_imported_functions(zorva::imported_functions_version);
        // Passes this object as the context that on_event gets back, so its address must not
        // change; copying is deleted. The mutex and the event list exist before this body runs, so
        // an event may arrive as early as create_instance.
        zorva::client::listener_registration registration{1, "{}", this, &on_event, nullptr};
        if (table_ && table_->create_instance(&registration, &instance_, 0) != 0) instance_ = nullptr;
    }
    module_service(const module_service&) = delete;
    module_service& operator=(const module_service&) = delete;
    ~module_service()
    {
        if (instance_) table_->destroy_instance(instance_);
    }
    bool ready() const noexcept { return instance_ != nullptr; }

    // The response text to the module's method, or the call's status when it failed.
    std::string call(const std::string& method, const std::string& request)
    {
        const char* response = nullptr;
        // The response stays the plug-in's until free_response, so the text is copied from it
        // first.
        const int32_t status = table_->execute_sync(instance_, ("usb_immunizer." + method).c_str(), request.c_str(),
                                                    generous_ms, &response);
        // A failed call gives text such as "status 5" and a missing response gives "null", so
        // either shows up as a mismatch in a comparison of texts.
        std::string text = status != 0 ? "status " + std::to_string(status) : response ? response : "null";
        table_->free_response(response);
        return text;
    }

    // The module's events delivered so far, once there are count of them: "name data" each.
    std::vector<std::string> events(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Lets go of the mutex while waiting, so on_event can add to the list. When the time runs
        // out the events so far are returned, and the caller's comparison shows which are missing.
        changed_.wait_for(lock, qz::testing::generous, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    static void on_event(const char* name, const char* data, void* context)
    {
        auto* const self = static_cast<module_service*>(context);
        // rfind with position 0 matches at the start only, so this keeps the events whose name
        // begins with the module's prefix.
        if (std::string(name).rfind("usb_immunizer.", 0) != 0) return;
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::string(name) + " " + data);
        self->changed_.notify_all();
    }

    // Declared first and so destroyed last, after the destructor's body has destroyed the instance
    // that came from it.
    zorva_testbed::host_serv_main serv_main_;
    const zorva::client::imported_functions* table_ = nullptr;
    zorva::client::instance* instance_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The service's answers byte for byte, for each state of a drive and each
// request it refuses: they are written as texts, not documents.
TEST(ModuleServiceAnswers, AreTheExactTextsForEveryStateOfADrive)
{
    module_service service;
    ASSERT_TRUE(service.ready());
    const drive_folder removable_folder;
    const mapped_drive removable(DRIVE_REMOVABLE, unix_name(removable_folder.path()));
    const drive_folder fixed_folder;
    // Reads the letters in use afresh, with the first drive among them, so the two get different
    // letters, such as Y and X.
    const mapped_drive fixed(DRIVE_FIXED, unix_name(fixed_folder.path()));
    // Must hold before the letters are taken from the roots below.
    ASSERT_TRUE(removable.mapped() && fixed.mapped());
    const std::string r(1, static_cast<char>(removable.root()[0]));
    const std::string f(1, static_cast<char>(fixed.root()[0]));
    // For "Y" this gives {"data":{"path":"Y:\\"}}: the doubled backslash is JSON's escape for one,
    // so the path is Y:\.
    const auto drive = [](const std::string& letter) { return R"({"data":{"path":")" + letter + R"(:\\"}})"; };

    struct exchange {
        std::string method;
        std::string request;
        std::string response;
    };
    const std::string bad_path = R"({"error":{"code":87,"message":"path is not a drive root"}})";
    // The order matters: the rows run from top to bottom on the same two drives, and those after
    // an immunize_drive expect its result. The service immunizes the fixed drive as asked, whereas
    // qzusbiz immunize ends with 4320 for one.
    const exchange exchanges[] = {
        {"get_drive_info", drive(r), R"({"data":{"immunized":false,"removable":true}})"},
        {"get_drive_info", drive(f), R"({"data":{"immunized":false,"removable":false}})"},
        {"immunize_drive", drive(r), R"({"data":{}})"},
        {"get_drive_info", drive(r), R"({"data":{"immunized":true,"removable":true}})"},
        {"immunize_drive", drive(f), R"({"data":{}})"},
        {"get_drive_info", drive(f), R"({"data":{"immunized":true,"removable":false}})"},
        // Read as the parse reads them: spaced, escaped, repeated keys (the last counts).
        {"get_drive_info", R"( { "data" : { "path" : ")" + r + R"(:\u005c" } } )",
         R"({"data":{"immunized":true,"removable":true}})"},
        {"get_drive_info", R"({"data":{"path":")" + r + R"(:\\","path":1}})", bad_path},
        {"get_drive_info", R"({"data":{"path":"C:\\"},"data":{"path":")" + r + R"(:\\"}})",
         R"({"data":{"immunized":true,"removable":true}})"},
        {"get_drive_info", R"({"data":{"path":")" + r + R"(:\\"},"data":{}})", bad_path},
        {"get_drive_info", drive(r) + " x", R"({"error":{"code":87,"message":"request without data"}})"},
        {"get_drive_info", R"({"data":{"path":"C:\\windows"}})", bad_path},
        {"get_drive_info", R"({"data":{"path":"1:\\"}})", bad_path},
        {"get_drive_info", R"({"data":[]})", R"({"error":{"code":87,"message":"request without data"}})"},
        {"get_drive_info", "not json", R"({"error":{"code":87,"message":"request without data"}})"},
        {"get_autorun_feature_info", "[]", R"({"error":{"code":87,"message":"request without data"}})"},
        // Outside text in an answer is escaped as JSON is.
        {"get_\"drive\\info\x01", R"({"data":{}})",
         R"({"error":{"code":1,"message":"unknown method get_\"drive\\info\u0001"}})"},
    };
    for (const exchange& e : exchanges)
        EXPECT_EQ(service.call(e.method, e.request), e.response) << e.method << " " << e.request;

    // Each immunization is raised as the module's event, the root escaped.
    EXPECT_EQ(service.events(2), (std::vector<std::string>{
                                     "usb_immunizer.drive_immunized " + drive(r),
                                     "usb_immunizer.drive_immunized " + drive(f),
                                 }));

    // Read again now that both test drives are mapped, so neither is taken for a free letter.
    const DWORD taken = ::GetLogicalDrives();
    for (char letter = 'Y'; letter > 'D'; --letter)
        if (!(taken & (1u << (letter - 'A')))) {
            EXPECT_EQ(service.call("get_drive_info", drive(std::string(1, letter))),
                      R"({"error":{"code":15,"message":"no such drive"}})");
            // One free letter is enough. If Y down to E are all in use, nothing is asked.
            break;
        }

    // Whether autorun is enabled depends on the system the test runs on, so either value passes;
    // the rest of the text must match exactly.
    const std::string autorun = service.call("get_autorun_feature_info", R"({"data":{}})");
    EXPECT_TRUE(autorun == R"({"data":{"enabled":true}})" || autorun == R"({"data":{"enabled":false}})") << autorun;
}

}  // namespace
