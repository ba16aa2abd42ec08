/*
 * Checks the install folder and shortcut paths built from environment variables, and the fixed
 * uninstall registry key. The path tests override the variables first, so the machine's own
 * settings do not matter.
 */
#include "common/installation.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor {
namespace {

TEST(Installation, FolderFromProgramFilesOrItsDefault) {
    // Null stands for an unset variable. The cast gives both entries one type, without which the
    // list's element type could not be deduced.
    for (const char* unsetOrEmpty : {static_cast<const char*>(nullptr), ""}) {
        test::ScopedEnv programFiles("ProgramFiles", unsetOrEmpty);
#ifdef _WIN32
        EXPECT_EQ(installDir(), R"(C:\Program Files\Velkor Drivers)");
        EXPECT_EQ(installedExe(), R"(C:\Program Files\Velkor Drivers\VelkorDrivers.exe)");
#else
        EXPECT_EQ(installDir(), "/opt/Velkor Drivers");
#endif
    }
    test::ScopedEnv set("ProgramFiles", R"(D:\Apps)");
    // Comparing only the two ends leaves the separator between them to the platform.
    EXPECT_TRUE(installDir().starts_with(R"(D:\Apps)"));
    EXPECT_TRUE(installDir().ends_with("Velkor Drivers"));
}

TEST(Installation, ShortcutsOnThePublicDesktopThenInTheStartMenu) {
    test::ScopedEnv publicFolder("PUBLIC", R"(C:\Users\Public)");
    test::ScopedEnv programData("ProgramData", R"(C:\ProgramData)");
#ifdef _WIN32
    const std::vector<std::string> want = {
        R"(C:\Users\Public\Desktop\ולקור דרייברים.lnk)",
        R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\ולקור דרייברים.lnk)",
    };
#else
    const std::vector<std::string> want = {
        R"(C:\Users\Public/Desktop/ולקור דרייברים.lnk)",
        R"(C:\ProgramData/Microsoft/Windows/Start Menu/Programs/ולקור דרייברים.lnk)",
    };
#endif
    // Vector equality checks the order too: desktop first.
    EXPECT_EQ(shortcutPaths(), want);
}

TEST(Installation, UninstallKeyAsTheRegistrationScriptWritesIt) {
    EXPECT_EQ(uninstallKey, R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)");
}

} // namespace
} // namespace velkor
