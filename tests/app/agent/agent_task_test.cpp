#include "app/agent/agent_task.h"

#include <gtest/gtest.h>

#include "common/agent_task.h"
#include "common/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

TEST(AgentTask, CreatedOnlyWhenMissingAndNeverStarted) {
    test::FakeTools tools;
    tools.install("schtasks");
    const std::vector<std::string> query = {"schtasks", "/Query", "/TN", "VelkorDrivers Agent"};

    ensureAgentTask(Context::background());
    EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{query}) << "found: left alone";

    test::ScopedEnv missing("FAKE_SCHTASKS_EXIT", "1"); // the query fails, and so does the creation
    ensureAgentTask(Context::background());
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], query);
    std::vector<std::string> create = {"schtasks"};
    for (const auto& arg : agentTaskCreateArgs(*platform::executablePath())) create.push_back(arg);
    EXPECT_EQ(calls[2], create);
    std::string action = "\"";
    action += *platform::executablePath();
    action += "\" --agent";
    EXPECT_EQ(calls[2].back(), action);
}

// ensureAgentTask in this test program, logging to the file args[0].
VELKOR_CHILD(ensure_agent_task) {
    auto log = platform::AppendFile::open(args.at(0));
    if (!log) return 3;
    setLogDestination(std::move(*log));
    ensureAgentTask(Context::background());
    return 0;
}

TEST(AgentTask, FailedCreationIsLoggedWithTheUntrimmedOutput) {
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
        test::FakeTools tools;
        if (c.installed) tools.install("schtasks");
        test::ScopedEnv output("FAKE_SCHTASKS_OUTPUT", c.output);
        test::ScopedEnv code("FAKE_SCHTASKS_EXIT", "5");
        const test::TempDir dir;
        const auto logFile = dir.file("app.log");
        auto exit = platform::runChild(Context::background(), platform::ChildSpec{.program = test::selfPath(),
                                                                                  .args = test::childArgs("ensure_agent_task", {logFile})});
        ASSERT_TRUE(exit) << exit.error().text();
        ASSERT_EQ(exit->exitCode, 0);
        const auto logged = platform::readFile(logFile).value_or("");
        ASSERT_GT(logged.size(), 20u) << "one log line";
        const auto line = logged.substr(20);
        EXPECT_TRUE(line.starts_with(c.line)) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(tools.calls().size(), c.installed ? 2u : 0u) << "query, then create";
    }
}

} // namespace
} // namespace velkor
