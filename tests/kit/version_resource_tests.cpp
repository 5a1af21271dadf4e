// The shipped DLL's version resource, read as a host's installer or Explorer
// reads it: through the version API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/win32.h"
#include "module_copies.h"

namespace {

// build/windows/kit/bin/qzusbizcomm.dll, the stripped copy that ships.
std::wstring shipped_dll() { return qz::testing::bin_folder() + L"\\..\\kit\\bin\\qzusbizcomm.dll"; }

// Every failure gives an empty block, so a caller has one thing to test. A size of 0 covers a file
// that cannot be read as well as one without a version resource, and the || then skips the second
// call.
std::vector<char> version_block(const std::wstring& file)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<char> block(size);
    if (size == 0 || !::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) block.clear();
    return block;
}

std::wstring string_value(std::vector<char>& block, const wchar_t* name)
{
    void* value = nullptr;
    UINT length = 0;
    // The path picks one translation: language 0409, US English, with code page 04B0, which is
    // 1200, Unicode. A string filed under another translation reads as missing.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // The marker makes a missing string show up as a plain mismatch in the caller's comparison,
    // where a null pointer would crash it.
    if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || !value) return L"<missing>";
    // The value points into block, so the text is copied out before it is returned.
    return static_cast<const wchar_t*>(value);
}

TEST(VersionResource, CarriesTheProjectVersionAndNames)
{
    std::vector<char> block = version_block(shipped_dll());
    ASSERT_FALSE(block.empty()) << "no version resource, error " << ::GetLastError();

    void* fixed_value = nullptr;
    UINT length = 0;
    // The root query gives the fixed, language-free part. The result lies inside block, which must
    // stay alive while fixed is read.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &fixed_value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(fixed_value);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so minor comes before major: version 2.5 gives
    // 0x00020005.
    const DWORD high = MAKELONG(QZ_VERSION_MINOR, QZ_VERSION_MAJOR);
    // The patch number goes in the high word and the last part is 0: patch 7 gives 0x00070000.
    const DWORD low = MAKELONG(0, QZ_VERSION_PATCH);
    EXPECT_EQ(fixed.dwFileVersionMS, high);
    EXPECT_EQ(fixed.dwFileVersionLS, low);
    EXPECT_EQ(fixed.dwProductVersionMS, high);
    EXPECT_EQ(fixed.dwProductVersionLS, low);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_DLL));

    EXPECT_EQ(string_value(block, L"FileVersion"), QZ_VERSION_TEXT);
    EXPECT_EQ(string_value(block, L"ProductVersion"), QZ_VERSION_TEXT);
    EXPECT_EQ(string_value(block, L"OriginalFilename"), L"qzusbizcomm.dll");
    EXPECT_EQ(string_value(block, L"ProductName"), L"qzusbizcomm");
    EXPECT_EQ(string_value(block, L"FileDescription"), L"USB immunizer communication module");
}

}  // namespace
