// The resources of the built programs: manifest, version and icons.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/text.h"
#include "common/product.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/fake_tools.h"

namespace velkor {
namespace {

std::wstring programPath(std::string_view file) {
    const auto u16 = utf8ToUtf16(platform::joinPath(test::dirName(test::selfPath()), file));
    return {u16.begin(), u16.end()};
}

std::wstring appPath() { return programPath("VelkorDrivers.exe"); }

std::string versionString(const std::vector<char>& info, const wchar_t* name) {
    std::wstring key = L"\\StringFileInfo\\040904B0\\";
    key += name;
    wchar_t* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &size)) return "<none>";
    return utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(value)));
}

// A version resource's fixed form of "a.b.c.d": a.b as the high and low words of
// the first double word, c.d of the second.
std::pair<DWORD, DWORD> fixedVersion(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
    return {a << 16 | b, c << 16 | d};
}

// Both programs' resources carry the product's version (the setup's, a build
// setting) with a fourth part 0; the application's own version is only what it
// reports.
TEST(AppResources, VersionInformation) {
    const std::string product = std::string(productVersion) + ".0";
    const struct {
        const char* file;
        const char* description;
        std::string fileVersion;
    } programs[] = {
        {"VelkorDrivers.exe", "Velkor Drivers", product},
        {"VelkorDrivers-Setup.exe", "Velkor Drivers Setup", product},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.file);
        const auto path = programPath(p.file);
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        ASSERT_GT(size, 0u);
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
        EXPECT_EQ(versionString(info, L"CompanyName"), "Velkor Technology");
        EXPECT_EQ(versionString(info, L"FileDescription"), p.description);
        EXPECT_EQ(versionString(info, L"ProductName"), "Velkor Drivers");
        EXPECT_EQ(versionString(info, L"InternalName"), p.file);
        EXPECT_EQ(versionString(info, L"OriginalFilename"), p.file);
        EXPECT_EQ(versionString(info, L"FileVersion"), p.fileVersion);
        EXPECT_EQ(versionString(info, L"ProductVersion"), product);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT fixedSize = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
        EXPECT_EQ(std::pair(fixed->dwFileVersionMS, fixed->dwFileVersionLS), fixedVersion(p.fileVersion));
        EXPECT_EQ(std::pair(fixed->dwProductVersionMS, fixed->dwProductVersionLS), fixedVersion(product));
        DWORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                   &fixedSize));
        EXPECT_EQ(*translation, 0x04B00409u) << "language 0x0409, code page 1200";
    }
}

// The build signs the application before the setup embeds it, so the copy the
// setup installs is the signed file itself, byte for byte.
TEST(AppResources, SetupCarriesTheApplicationAsBuilt) {
    HMODULE setup = LoadLibraryExW(programPath("VelkorDrivers-Setup.exe").c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(setup, nullptr);
    HRSRC payload = FindResourceW(setup, L"PAYLOAD", MAKEINTRESOURCEW(10)); // RT_RCDATA
    ASSERT_NE(payload, nullptr);
    const std::string carried(static_cast<const char*>(LockResource(LoadResource(setup, payload))),
                              SizeofResource(setup, payload));
    FreeLibrary(setup);
    const auto app = platform::readFile(platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers.exe"));
    ASSERT_TRUE(app);
    EXPECT_TRUE(carried == *app) << "carried " << carried.size() << " bytes, built " << app->size();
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
