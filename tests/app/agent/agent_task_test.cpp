#include "app/agent/agent_task.h"

#include <gtest/gtest.h>

#include "common/agent_task.h"
#include "platform/env.h"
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

} // namespace
} // namespace velkor
