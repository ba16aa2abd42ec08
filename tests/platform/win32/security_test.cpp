// The protection of the private data folder. Wine keeps no security descriptors of
// its own on files (it derives them from Unix modes), so the descriptor is checked
// as Windows parses it, and the folder's creation with it as far as Wine goes.

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

struct Ace {
    std::wstring sid;
    BYTE flags;
    ACCESS_MASK mask;
};

TEST(PrivateFolderSecurity, ProtectedAndOnlySystemAndAdministrators) {
    const auto sddl = utf8ToUtf16(detail::privateFolderSddl);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.c_str()),
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited permissions must be cut off";

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    std::vector<Ace> aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW(&ace->SidStart, &sid);
        aces.push_back({sid, ace->Header.AceFlags, ace->Mask});
        LocalFree(sid);
    }
    LocalFree(sd);
    ASSERT_EQ(aces.size(), 2u);
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    EXPECT_EQ(aces[0].sid, L"S-1-5-18");
    EXPECT_EQ(aces[1].sid, L"S-1-5-32-544");
    for (const auto& ace : aces) {
        EXPECT_EQ(ace.flags, inherit);
        EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    }
}

TEST(PrivateFolderSecurity, FolderIsCreatedWithItsParents) {
    test::TempDir dir;
    const auto path = joinPath(joinPath(dir.path(), "ProgramData"), "VelkorDrivers");
    ASSERT_TRUE(createPrivateDirectories(path));
    EXPECT_TRUE(isDirectory(path));
}

} // namespace
} // namespace velkor::platform
