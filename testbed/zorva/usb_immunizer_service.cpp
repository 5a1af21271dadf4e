#include "usb_immunizer_service.h"

#include <nlohmann/json.hpp>

#include "framework/win32.h"
#include "platform_text.h"

namespace zorva_testbed {

namespace {

using json = nlohmann::json;

std::string error_answer(uint32_t code, const std::string& message)
{
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string data_answer(json data) { return json{{"data", std::move(data)}}.dump(); }

// Any program on the channel can send a path: only "X:\" is a drive here.
bool is_drive_root(const std::string& path)
{
    return path.size() == 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && path[2] == '\\';
}

// A directory in the root keeps an autorun file from being written there.
std::wstring guard_path(const std::string& root) { return testbed::utf16(root) + L"autorun.inf"; }

// The protection: a directory named autorun.inf in the root, hidden and system,
// so that neither a program nor the shell puts an autorun file there.
constexpr DWORD guard_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool is_complete(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & guard_attributes) == guard_attributes;
}

bool is_immunized(const std::string& root) { return is_complete(::GetFileAttributesW(guard_path(root).c_str())); }

// Makes the protection complete, keeping whatever an existing autorun.inf
// directory holds; an autorun.inf file is the user's and is left as it is.
std::string immunize(const std::string& root)
{
    const std::wstring guard = guard_path(root);
    DWORD attributes = ::GetFileAttributesW(guard.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD missing = ::GetLastError();
        if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
            return error_answer(missing, "cannot read the attributes of " + root + "autorun.inf");
        if (!::CreateDirectoryW(guard.c_str(), nullptr))
            return error_answer(::GetLastError(), "cannot create the directory " + root + "autorun.inf");
        attributes = ::GetFileAttributesW(guard.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return error_answer(::GetLastError(), "cannot read the attributes of " + root + "autorun.inf");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return error_answer(ERROR_ALREADY_EXISTS, root + "autorun.inf is a file, left as it is; look at what it holds, "
                                                         "then remove or rename it and immunize the drive again");
    // Read-only as well, as the shell reads it; only hidden and system are
    // checked, as Wine keeps no read-only flag on a directory.
    if (!::SetFileAttributesW(guard.c_str(),
                              (attributes & ~FILE_ATTRIBUTE_DIRECTORY) | guard_attributes | FILE_ATTRIBUTE_READONLY))
        return error_answer(::GetLastError(), "cannot set the attributes of " + root + "autorun.inf");
    if (!is_complete(::GetFileAttributesW(guard.c_str())))
        return error_answer(ERROR_NOT_SUPPORTED, "the file system of " + root +
                                                     " does not keep the hidden and system attributes of autorun.inf");
    return {};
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

std::string usb_immunizer_answer(const std::string& method, const std::string& request, const raise_event_fn& raise)
{
    const json parsed = json::parse(request, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object())
        return error_answer(ERROR_INVALID_PARAMETER, "request without data");
    const json& data = parsed["data"];

    if (method == "get_autorun_feature_info") return data_answer({{"enabled", autorun_enabled()}});
    if (method != "get_drive_info" && method != "immunize_drive")
        return error_answer(ERROR_INVALID_FUNCTION, "unknown method " + method);

    const auto path = data.find("path");
    if (path == data.end() || !path->is_string() || !is_drive_root(path->get<std::string>()))
        return error_answer(ERROR_INVALID_PARAMETER, "path is not a drive root");
    const std::string root = path->get<std::string>();
    // Asked once: the drive's type is the dearest of the queries (under Wine a
    // round trip to the mount manager).
    const UINT type = ::GetDriveTypeW(testbed::utf16(root).c_str());
    if (type == DRIVE_NO_ROOT_DIR) return error_answer(ERROR_INVALID_DRIVE, "no such drive");

    if (method == "get_drive_info")
        return data_answer({{"removable", type == DRIVE_REMOVABLE}, {"immunized", is_immunized(root)}});

    if (std::string failed = immunize(root); !failed.empty()) return failed;
    raise("usb_immunizer.drive_immunized", data_answer({{"path", root}}));
    return data_answer(json::object());
}

}  // namespace zorva_testbed
