#pragma once
// The built module and testbed libraries copied into folders of their own, so
// that a test decides what lies beside the module.
#include <algorithm>
#include <string>
#include <vector>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/interfaces.h"

namespace qz::testing {

// The folder of the test executable (build/windows/bin), without the last backslash.
inline std::wstring bin_folder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

// A fresh folder holding copies of some files of the build's bin folder.
class copy_folder {
public:
    explicit copy_folder(std::vector<std::wstring> files) : files_(std::move(files))
    {
        static int serial = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"qz_copies_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                  std::to_wstring(++serial);
        ::CreateDirectoryW(folder_.c_str(), nullptr);
        for (const std::wstring& file : files_) copied_ = add(file) && copied_;
    }
    ~copy_folder()
    {
        for (const std::wstring& file : files_) ::DeleteFileW(path(file).c_str());
        ::RemoveDirectoryW(folder_.c_str());
    }
    copy_folder(const copy_folder&) = delete;
    copy_folder& operator=(const copy_folder&) = delete;

    bool ready() const noexcept { return copied_; }
    std::wstring path(const std::wstring& file) const { return folder_ + L"\\" + file; }

    // Copies one more file of the bin folder in.
    bool add(const std::wstring& file)
    {
        if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
        return ::CopyFileW((bin_folder() + L"\\" + file).c_str(), path(file).c_str(), FALSE) != FALSE;
    }

private:
    std::vector<std::wstring> files_;
    std::wstring folder_;
    bool copied_ = true;
};

// An object of a library's factory, given back through its destroy export
// under the name it was made with.
struct given_back_to_library {
    using handle = IServPlugin*;
    static constexpr handle none() noexcept { return nullptr; }
    static bool is_none(handle value) noexcept { return value == nullptr; }
    void close(handle value) const noexcept { destroy(name, value); }
    QzDestroyObjectFn destroy = nullptr;
    const wchar_t* name = nullptr;
};
// Must not outlive the library that made it.
using library_object = qz::framework::unique_resource<given_back_to_library>;

// The module loaded from a given path, with its factory.
class module_library {
public:
    explicit module_library(const std::wstring& path) : module_(::LoadLibraryW(path.c_str()))
    {
        if (!module_) return;
        create_ = qz::framework::proc<QzCreateObjectFn>(module_, "QzCreateObject");
        destroy_ = qz::framework::proc<QzDestroyObjectFn>(module_, "QzDestroyObject");
    }
    module_library(const module_library&) = delete;
    module_library& operator=(const module_library&) = delete;

    bool ready() const noexcept { return create_ && destroy_; }
    HMODULE handle() const noexcept { return module_.get(); }

    // name must outlive the object (a literal).
    library_object create(const wchar_t* name) const
    {
        void* object = nullptr;
        if (create_(name, &qz::IID_IServPlugin, &object) != 0) return {};
        return library_object(static_cast<IServPlugin*>(object), {destroy_, name});
    }

private:
    qz::framework::unique_module module_;
    QzCreateObjectFn create_ = nullptr;
    QzDestroyObjectFn destroy_ = nullptr;
};

}  // namespace qz::testing
