// The private data folder carries the protection the setup applies.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

std::wstring folderSddl(const std::string& path) {
    const auto wide = utf8ToUtf16(path);
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(reinterpret_cast<const wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return L"";
    }
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::wstring out = text ? text : L"";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

TEST(PrivateDirectory, OnlySystemAndAdministratorsInheritedAndProtected) {
    test::TempDir dir;
    const auto path = joinPath(dir.path(), "VelkorDrivers");
    ASSERT_TRUE(createPrivateDirectories(path));
    EXPECT_EQ(folderSddl(path), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(PrivateDirectory, ExistingFolderIsLeftAsItIs) {
    test::TempDir dir;
    const auto path = joinPath(dir.path(), "existing");
    ASSERT_TRUE(createDirectories(path));
    const auto before = folderSddl(path);
    ASSERT_TRUE(createPrivateDirectories(path));
    EXPECT_EQ(folderSddl(path), before);
}

} // namespace
} // namespace velkor::platform
