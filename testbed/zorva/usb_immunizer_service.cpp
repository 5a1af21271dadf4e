#include "usb_immunizer_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "framework/win32.h"

namespace zorva_testbed {

namespace {

using json = nlohmann::json;

// Errors are rare and may carry outside text: the document escapes it.
response_text error_answer(uint32_t code, const std::string& message)
{
    const std::string text = json{{"error", {{"code", code}, {"message", message}}}}.dump();
    return joined({text});
}

std::string_view text_of(bool value) { return value ? "true" : "false"; }

// Any program on the channel can send a path: only "X:\" is a drive here.
bool is_drive_root(std::string_view path)
{
    return path.size() == 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && path[2] == '\\';
}

// What a request holds for the module: whether its "data" is an object, and
// "data"."path" when that is a string (empty otherwise: no drive root either way).
struct request_data {
    bool is_object = false;
    std::string path;
};

// The two texts the product sends are read as they stand; any other is parsed,
// which reads those two the same way.
request_data read_request(std::string_view request)
{
    constexpr std::string_view drive_head = R"({"data":{"path":")";
    constexpr std::string_view drive_tail = R"(:\\"}})";
    if (request.size() == drive_head.size() + 1 + drive_tail.size() && request.starts_with(drive_head) &&
        request.ends_with(drive_tail)) {
        std::string root{request[drive_head.size()], ':', '\\'};
        if (is_drive_root(root)) return {true, std::move(root)};
    }
    if (request == R"({"data":{}})") return {true, {}};

    const json parsed = json::parse(request, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto data = parsed.find("data");
    if (data == parsed.end() || !data->is_object()) return {};
    const auto path = data->find("path");
    return {true, path != data->end() && path->is_string() ? path->get<std::string>() : std::string()};
}

// A drive root as the file API takes it, and its guard "X:\autorun.inf".
struct drive_root {
    static constexpr wchar_t guard_name[] = L"autorun.inf";

    // A drive root is ASCII: each byte is its own UTF-16 unit.
    explicit drive_root(const std::string& root) : text(root)
    {
        std::copy(root.begin(), root.end(), wide);
        wide[3] = L'\0';
        std::copy(root.begin(), root.end(), guard);
        std::copy(std::begin(guard_name), std::end(guard_name), guard + 3);
    }

    const std::string& text;
    wchar_t wide[4];
    wchar_t guard[3 + std::size(guard_name)];
};

// The protection: a directory named autorun.inf in the root, hidden and system,
// so that neither a program nor the shell puts an autorun file there.
constexpr DWORD guard_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool is_complete(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & guard_attributes) == guard_attributes;
}

// A directory in the root keeps an autorun file from being written there.
bool is_immunized(const drive_root& root) { return is_complete(::GetFileAttributesW(root.guard)); }

// Makes the protection complete, keeping whatever an existing autorun.inf
// directory holds; an autorun.inf file is the user's and is left as it is.
response_text immunize(const drive_root& drive)
{
    const wchar_t* const guard = drive.guard;
    const std::string& root = drive.text;
    DWORD attributes = ::GetFileAttributesW(guard);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD missing = ::GetLastError();
        if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
            return error_answer(missing, "cannot read the attributes of " + root + "autorun.inf");
        if (!::CreateDirectoryW(guard, nullptr))
            return error_answer(::GetLastError(), "cannot create the directory " + root + "autorun.inf");
        attributes = ::GetFileAttributesW(guard);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return error_answer(::GetLastError(), "cannot read the attributes of " + root + "autorun.inf");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return error_answer(ERROR_ALREADY_EXISTS, root + "autorun.inf is a file, left as it is; look at what it holds, "
                                                         "then remove or rename it and immunize the drive again");
    // Read-only as well, as the shell reads it; only hidden and system are
    // checked, as Wine keeps no read-only flag on a directory.
    if (!::SetFileAttributesW(guard,
                              (attributes & ~FILE_ATTRIBUTE_DIRECTORY) | guard_attributes | FILE_ATTRIBUTE_READONLY))
        return error_answer(::GetLastError(), "cannot set the attributes of " + root + "autorun.inf");
    if (!is_complete(::GetFileAttributesW(guard)))
        return error_answer(ERROR_NOT_SUPPORTED, "the file system of " + root +
                                                     " does not keep the hidden and system attributes of autorun.inf");
    return nullptr;
}

// Removable drives are the bit 1 << DRIVE_REMOVABLE of NoDriveTypeAutoRun; 0x91 when unset.
bool autorun_enabled()
{
    static constexpr const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
    DWORD value = 0x91;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        DWORD read = 0;
        DWORD size = sizeof(read);
        if (::RegGetValueW(root, key, L"NoDriveTypeAutoRun", RRF_RT_REG_DWORD, nullptr, &read, &size) ==
            ERROR_SUCCESS) {
            value = read;
            break;
        }
    }
    return (value & (1u << DRIVE_REMOVABLE)) == 0;
}

}  // namespace

response_text joined(std::initializer_list<std::string_view> parts)
{
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    response_text text(new char[size + 1]);
    char* at = text.get();
    for (const std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    *at = '\0';
    return text;
}

// Each answer is written as the dump of its document would be: keys in order.
response_text usb_immunizer_answer(std::string_view method, std::string_view request, raise_event_fn raise)
{
    const request_data data = read_request(request);
    if (!data.is_object) return error_answer(ERROR_INVALID_PARAMETER, "request without data");

    if (method == "get_autorun_feature_info")
        return joined({R"({"data":{"enabled":)", text_of(autorun_enabled()), "}}"});
    if (method != "get_drive_info" && method != "immunize_drive")
        return error_answer(ERROR_INVALID_FUNCTION, "unknown method " + std::string(method));

    if (!is_drive_root(data.path)) return error_answer(ERROR_INVALID_PARAMETER, "path is not a drive root");
    const drive_root root(data.path);
    // Asked once: the drive's type is the dearest of the queries (under Wine a
    // round trip to the mount manager).
    const UINT type = ::GetDriveTypeW(root.wide);
    if (type == DRIVE_NO_ROOT_DIR) return error_answer(ERROR_INVALID_DRIVE, "no such drive");

    if (method == "get_drive_info")
        return joined({R"({"data":{"immunized":)", text_of(is_immunized(root)), R"(,"removable":)",
                       text_of(type == DRIVE_REMOVABLE), "}}"});

    if (response_text failed = immunize(root)) return failed;
    raise("usb_immunizer.drive_immunized", json{{"data", {{"path", data.path}}}}.dump());
    return joined({R"({"data":{}})"});
}

}  // namespace zorva_testbed
