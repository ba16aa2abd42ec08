#include "app/entry/options.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(AppOptions, Switches) {
    const struct {
        std::vector<std::string> args;
        Outcome outcome;
        bool agent, uninstall, noWindow;
        int port;
    } cases[] = {
        {{}, Outcome::Run, false, false, false, 0},
        {{"--agent", "--uninstall"}, Outcome::Run, true, true, false, 0},
        {{"-nowindow", "-port", "8123"}, Outcome::Run, false, false, true, 8123},
        {{"--port=8123"}, Outcome::Run, false, false, false, 8123},
        {{"positional", "--agent"}, Outcome::Run, false, false, false, 0},
        {{"-agent=false"}, Outcome::Run, false, false, false, 0},
        {{"--bogus"}, Outcome::Invalid, false, false, false, 0},
        {{"-port=x"}, Outcome::Invalid, false, false, false, 0},
        {{"-h"}, Outcome::Help, false, false, false, 0},
        {{"-help"}, Outcome::Help, false, false, false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parseOptions(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome) << testing::PrintToString(c.args);
        if (c.outcome != Outcome::Run) continue;
        EXPECT_EQ(parsed.options.agent, c.agent);
        EXPECT_EQ(parsed.options.uninstall, c.uninstall);
        EXPECT_EQ(parsed.options.noWindow, c.noWindow);
        EXPECT_EQ(parsed.options.port, c.port);
    }
}

TEST(AppOptions, SelfTestSwitch) {
    EXPECT_TRUE(parseOptions({"--self-test"}).options.selfTest);
    EXPECT_TRUE(parseOptions({"-self-test"}).options.selfTest);
    EXPECT_FALSE(parseOptions({"--agent"}).options.selfTest);
    EXPECT_EQ(parseOptions({"--self-test=maybe"}).outcome, Outcome::Invalid);
    EXPECT_TRUE(parseOptions({"--guard"}).options.guard);
    EXPECT_FALSE(parseOptions({"--agent"}).options.guard);
}

TEST(AppOptions, UsageListsTheSixSwitchesWithTheirHelp) {
    EXPECT_EQ(parseOptions({"-h"}).usage, "Usage of VelkorDrivers:\n"
                                          "  -agent\n    \trun in background agent mode\n"
                                          "  -guard\n    \treturn to the previous version when the one on trial fails\n"
                                          "  -nowindow\n    \tserve the UI without opening a window (development)\n"
                                          "  -port int\n    \tUI port (development)\n"
                                          "  -self-test\n    \tcheck that this build can run here and print its version\n"
                                          "  -uninstall\n    \tremove Velkor Drivers\n");
}

} // namespace
} // namespace velkor
