// The resources of the built VelkorDrivers.exe: manifest, version and icons.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/fake_tools.h"

namespace velkor {
namespace {

std::wstring appPath() {
    const auto u16 = utf8ToUtf16(platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers.exe"));
    return {u16.begin(), u16.end()};
}

std::string versionString(const std::vector<char>& info, const wchar_t* name) {
    std::wstring key = L"\\StringFileInfo\\040904B0\\";
    key += name;
    wchar_t* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &size)) return "<none>";
    return utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(value)));
}

TEST(AppResources, VersionInformation) {
    const auto path = appPath();
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    EXPECT_EQ(versionString(info, L"CompanyName"), "Velkor Technology");
    EXPECT_EQ(versionString(info, L"FileDescription"), "Velkor Drivers");
    EXPECT_EQ(versionString(info, L"ProductName"), "Velkor Drivers");
    EXPECT_EQ(versionString(info, L"InternalName"), "VelkorDrivers.exe");
    EXPECT_EQ(versionString(info, L"OriginalFilename"), "VelkorDrivers.exe");
    EXPECT_EQ(versionString(info, L"FileVersion"), "1.0.0.0");
    EXPECT_EQ(versionString(info, L"ProductVersion"), "1.0.0.0");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &fixedSize));
    EXPECT_EQ(*translation, 0x04B00409u) << "language 0x0409, code page 1200";
}

TEST(AppResources, GraphicalSubsystemWithoutConsole) {
    const auto image = platform::readFile(platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers.exe"));
    ASSERT_TRUE(image);
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data());
    const auto peOffset = bytes[0x3C] | (bytes[0x3D] << 8);
    ASSERT_EQ(image->substr(peOffset, 4), std::string("PE\0\0", 4));
    const auto subsystem = bytes[peOffset + 24 + 68] | (bytes[peOffset + 24 + 69] << 8);
    EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(AppResources, ManifestAndIconGroupOfSevenImages) {
    HMODULE module = LoadLibraryExW(appPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                           SizeofResource(module, manifest));
    for (const char* needle : {"name=\"Velkor.Drivers\"", "version=\"1.0.0.0\"", "processorArchitecture=\"amd64\"",
                               "level=\"requireAdministrator\" uiAccess=\"false\"", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "true/pm", "PerMonitorV2"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }

    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, group)));
    const int count = bytes[4] | (bytes[5] << 8);
    ASSERT_EQ(count, 7);
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const unsigned char* entry = bytes + 6 + 14 * i; // GRPICONDIRENTRY
        sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
        EXPECT_EQ(entry[6] | (entry[7] << 8), 32) << "32-bit colour";
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    FreeLibrary(module);
}

} // namespace
} // namespace velkor
