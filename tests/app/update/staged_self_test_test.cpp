#include "app/update/staged_self_test.h"

#include <gtest/gtest.h>

#include "common/product.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// The fake tool as the staged file, answering as the environment tells it.
TEST(StagedSelfTest, AnswersOfAStagedFile) {
    const struct {
        const char* name;
        const char* output;
        const char* errors;
        const char* exit;
        const char* sleepMs;
        const char* error; // empty: it passes
    } cases[] = {
        {"the offered version", "1.0.2\r\n", "", "0", "0", ""},
        {"another version", "1.0.1\n", "", "0", "0", "הגרסה החדשה מדווחת על גרסה 1.0.1 במקום 1.0.2"},
        {"nothing printed", "", "", "0", "0", "הגרסה החדשה מדווחת על גרסה  במקום 1.0.2"},
        {"a failed self-test", "", "self-test: ps/restore.ps1: not carried", "1", "0",
         "בדיקת הגרסה החדשה נכשלה (1): self-test: ps/restore.ps1: not carried"},
        {"the version, but a failure", "1.0.2\n", "", "2", "0", "בדיקת הגרסה החדשה נכשלה (2): "},
        {"one that hangs", "1.0.2\n", "", "0", "120000", "בדיקת הגרסה החדשה לא הסתיימה בתוך 1 שניות"},
    };
    test::FakeTools tools;
    tools.installFile(test::exeName("staged"));
    const auto staged = platform::joinPath(tools.path(), test::exeName("staged"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv output("FAKE_STAGED_OUTPUT", c.output);
        test::ScopedEnv errors("FAKE_STAGED_STDERR", c.errors);
        test::ScopedEnv exit("FAKE_STAGED_EXIT", c.exit);
        test::ScopedEnv sleep("FAKE_STAGED_SLEEP_MS", c.sleepMs);
        // A limit a loaded machine keeps easily, but for the one meant to run out.
        const bool hangs = std::string(c.sleepMs) != "0";
        const auto checked = runStagedSelfTest(Context::background(), staged, "1.0.2", hangs ? 1s : 120s);
        if (*c.error == '\0') {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.error);
        }
    }
    const auto calls = tools.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"staged", "--self-test"}));
}

TEST(StagedSelfTest, AFileThatDoesNotStart) {
    test::TempDir dir;
    const auto checked = runStagedSelfTest(Context::background(), dir.file(test::exeName("gone")), "1.0.2");
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().text().starts_with("בדיקת הגרסה החדשה לא הופעלה: ")) << checked.error().text();
}

// The application as built passes its own self-test, and only for its own version.
TEST(StagedSelfTest, TheBuiltApplication) {
    if (!platform::isAdmin()) GTEST_SKIP() << "the self-test needs administrator rights: run the tests as root";
    test::TempDir programData;
    test::ScopedEnv env("ProgramData", programData.path().c_str());
    const auto app = platform::joinPath(test::dirName(test::selfPath()), test::exeName("VelkorDrivers"));
    const auto passed = runStagedSelfTest(Context::background(), app, appVersion);
    EXPECT_TRUE(passed) << passed.error().text();
    const auto other = runStagedSelfTest(Context::background(), app, "99.0");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "הגרסה החדשה מדווחת על גרסה " + std::string(appVersion) + " במקום 99.0");
}

} // namespace
} // namespace velkor
