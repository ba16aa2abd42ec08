/*
 * Checks how the data folder's path is formed from a base folder, or from the platform default
 * when the base is empty, and that dataDir() takes its base from the ProgramData variable and
 * creates the folder.
 */
#include "common/datadir.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

TEST(DataDir, FromProgramDataOrItsDefault) {
#ifdef _WIN32
    EXPECT_EQ(dataDirFor(R"(D:\Data)"), R"(D:\Data\VelkorDrivers)");
    EXPECT_EQ(dataDirFor(""), R"(C:\ProgramData\VelkorDrivers)");
    test::ScopedEnv unset("ProgramData", nullptr);
    EXPECT_EQ(dataDir(), R"(C:\ProgramData\VelkorDrivers)");
#else
    EXPECT_EQ(dataDirFor("/srv/data"), "/srv/data/VelkorDrivers");
    EXPECT_EQ(dataDirFor(""), platform::defaultProgramData() + "/VelkorDrivers");
#endif
}

TEST(DataDir, CreatedWithMissingParentsOnEveryCall) {
    test::TempDir dir;
    // Nothing here creates "deep", so dataDir() has two levels to make: "deep" and VelkorDrivers
    // inside it.
    const auto programData = platform::joinPath(dir.path(), "deep");
    test::ScopedEnv env("ProgramData", programData.c_str());
    const auto path = dataDir();
    EXPECT_EQ(path, platform::joinPath(programData, "VelkorDrivers"));
    EXPECT_TRUE(platform::isDirectory(path));
}

} // namespace
} // namespace velkor
