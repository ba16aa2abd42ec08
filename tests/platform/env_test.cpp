/*
 * Exercises the environment lookups and the paths taken from the system, with ScopedEnv holding
 * each variable only for its own block.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

TEST(Env, UnsetDiffersFromEmpty) {
    {
        test::ScopedEnv set("VELKOR_TEST_VAR", "ולקור");
        EXPECT_EQ(getEnv("VELKOR_TEST_VAR"), "ולקור");
    }
    {
        test::ScopedEnv empty("VELKOR_TEST_VAR", "");
        // getEnv tells an empty value from an unset one; getEnvOr gives the fallback for both.
        EXPECT_EQ(getEnv("VELKOR_TEST_VAR"), "");
        EXPECT_EQ(getEnvOr("VELKOR_TEST_VAR", "fallback"), "fallback");
    }
    // Both blocks have ended, so this also needs ScopedEnv to have taken its value away again.
    EXPECT_EQ(getEnv("VELKOR_TEST_VAR"), std::nullopt);
    EXPECT_EQ(getEnvOr("VELKOR_TEST_VAR", "fallback"), "fallback");
}

TEST(Env, ExecutablePathIsThisProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("platform_test"), std::string::npos) << *path;
    // A path that cannot be measured counts as size 0 and fails here too.
    EXPECT_TRUE(fileSize(*path).value_or(0) > 0);
}

TEST(Env, TempDirFollowsTheEnvironment) {
    test::TempDir dir;
#ifdef _WIN32
    test::ScopedEnv tmp("TMP", dir.path().c_str());
#else
    test::ScopedEnv tmp("TMPDIR", dir.path().c_str());
#endif
    EXPECT_EQ(tempDir(), dir.path());
}

TEST(Env, DefaultProgramData) {
#ifdef _WIN32
    EXPECT_EQ(defaultProgramData(), "C:\\ProgramData");
#else
    EXPECT_FALSE(defaultProgramData().empty());
#endif
}

} // namespace
} // namespace velkor::platform
