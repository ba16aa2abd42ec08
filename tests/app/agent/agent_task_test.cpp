#include "app/agent/agent_task.h"

#include <gtest/gtest.h>

#include "common/agent_task.h"
#include "common/installation.h"
#include "common/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

// ensureAgentTaskFor the executable args[2] with ProgramFiles args[1] (set here:
// Wine resets it in every new process), logging to the file args[0].
VELKOR_CHILD(ensure_agent_task) {
    auto log = platform::AppendFile::open(args.at(0));
    if (!log) return 3;
    setLogDestination(std::move(*log));
    test::ScopedEnv programFiles("ProgramFiles", args.at(1).c_str());
    ensureAgentTaskFor(Context::background(), args.at(2));
    return 0;
}

std::string upperAscii(std::string text) {
    for (auto& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return text;
}

// The application installed under a ProgramFiles of the test's own, as the
// schtasks the fake tool answers sees it.
class AgentTask : public testing::Test {
protected:
    test::TempDir programFiles;
    test::FakeTools tools;
    std::string installed = platform::joinPath(platform::joinPath(programFiles.path(), "Velkor Drivers"), "VelkorDrivers.exe");

    void SetUp() override { tools.install("schtasks"); }

    // Runs ensureAgentTaskFor(exe) in a child with ProgramFiles as given; what it
    // logged, after each line's date and time.
    std::string ensureFrom(const std::string& exe, const std::string& folder = {}) {
        const test::TempDir dir;
        const auto logFile = dir.file("app.log");
        const auto programFilesFolder = folder.empty() ? programFiles.path() : folder;
        auto exit = platform::runChild(Context::background(),
                                       platform::ChildSpec{.program = test::selfPath(),
                                                           .args = test::childArgs("ensure_agent_task", {logFile, programFilesFolder, exe})});
        EXPECT_TRUE(exit && exit->exitCode == 0) << (exit ? exit->output : exit.error().text());
        const auto logged = platform::readFile(logFile).value_or("");
        return logged.size() > 20 ? logged.substr(20) : logged;
    }
};

TEST_F(AgentTask, CreatedOnlyWhenMissingAndNeverStarted) {
    const std::vector<std::string> query = {"schtasks", "/Query", "/TN", "VelkorDrivers Agent"};
    EXPECT_EQ(ensureFrom(installed), "");
    EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{query}) << "found: left alone";

    test::ScopedEnv missing("FAKE_SCHTASKS_EXIT", "1"); // the query fails, and so does the creation
    (void)ensureFrom(installed);
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], query);
    std::vector<std::string> create = {"schtasks"};
    for (const auto& arg : agentTaskCreateArgs(installed)) create.push_back(arg);
    EXPECT_EQ(calls[2], create);
    EXPECT_EQ(calls[2].back(), "\"" + installed + "\" --agent");
}

// The installation folder named in another letter case is the same folder; the
// task names the installed executable as the installation does.
TEST_F(AgentTask, TheInstalledCopyMatchesWithoutRegardToCase) {
    const auto upper = upperAscii(programFiles.path());
    ASSERT_NE(upper, programFiles.path());
    test::ScopedEnv missing("FAKE_SCHTASKS_EXIT", "1");
    (void)ensureFrom(installed, upper);
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    test::ScopedEnv shouted("ProgramFiles", upper.c_str());
    EXPECT_EQ(calls[1].back(), "\"" + installedExe() + "\" --agent");
}

// A copy started from a folder the user can write to must never become SYSTEM's task.
TEST_F(AgentTask, ACopyElsewhereCreatesNoTaskAndSaysWhy) {
    test::ScopedEnv missing("FAKE_SCHTASKS_EXIT", "1");
    const test::TempDir downloads;
    for (const auto& elsewhere : {test::selfPath(), downloads.file("VelkorDrivers.exe"), installed + ".new",
                                  platform::joinPath(programFiles.path(), "VelkorDrivers.exe")}) {
        SCOPED_TRACE(elsewhere);
        const auto line = ensureFrom(elsewhere);
        EXPECT_EQ(line, "schtasks: no agent task for " + elsewhere + ": only the installed " + installed +
                            " may run as SYSTEM\n");
    }
    EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{}) << "schtasks never asked";
}

TEST_F(AgentTask, FailedCreationIsLoggedWithTheUntrimmedOutput) {
    const struct {
        const char* name;
        bool installed;
        const char* output;
        std::string line; // after the date and time
    } cases[] = {
        {"the tool failed", true, "  ERROR: Access is denied.\r\n", "schtasks: exit status 5   ERROR: Access is denied.\r\n"},
        {"the tool is missing", false, "", "schtasks: exec: \"schtasks\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTools caseTools;
        if (c.installed) caseTools.install("schtasks");
        test::ScopedEnv output("FAKE_SCHTASKS_OUTPUT", c.output);
        test::ScopedEnv code("FAKE_SCHTASKS_EXIT", "5");
        const auto line = ensureFrom(installed);
        EXPECT_TRUE(line.starts_with(c.line)) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(caseTools.calls().size(), c.installed ? 2u : 0u) << "query, then create";
    }
}

} // namespace
} // namespace velkor
