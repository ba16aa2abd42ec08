// What the program says of itself: its version, each command's usage, and the
// line its start writes to the log.

#include <regex>

#include "server/cli/commands.h"
#include "server/core/version.h"
#include "server_fixture.h"
#include "support/support_server.h"

namespace velkor::test {
namespace {

using namespace server;

// What one in-process command run left behind. The streams stay apart, so a test can require a
// text on one of them.
struct Said {
    int code;
    std::string out;
    std::string err;
};

// Run where no data folder is, with no configuration: neither is needed.
Said say(const std::vector<std::string>& args) {
    // The folder outlives the run, and nothing is written into it, so absent.conf is a path with
    // no file behind it.
    TempDir nowhere;
    std::ostringstream out, err;
    const int code = runCommand(args, out, err, unixNow, readPasswordLine, nowhere.file("absent.conf"));
    return {code, out.str(), err.str()};
}

TEST(ServerVersion, IsTheBuildsAndEveryFormSaysIt) {
    EXPECT_EQ(serverVersion(), VELKOR_EXPECTED_VERSION);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
        const auto said = say(args);
        EXPECT_EQ(said.code, 0) << said.err;
        // Compared whole, line end included, so one extra word or line on the output fails; the
        // help test below only searches for parts.
        EXPECT_EQ(said.out, std::string("velkor-server ") + VELKOR_EXPECTED_VERSION + "\n");
    }
}

TEST(ServerHelp, EachCommandPrintsItsOwnUsage) {
    // notShown is a piece of another command's usage. It must not be empty: find returns 0 for an
    // empty string, which the last check of the loop takes as shown.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shows;
        std::string notShown;
    };
    // The help switch is tried before the command, after it, after a subcommand and behind another
    // option. Usage goes by the first word: "tenant list" also shows "tenant add", and "job add"
    // shows both of its forms.
    const std::vector<Case> cases = {
        {{"key", "create", "--help"}, {"key create --tenant NAME", "--expires-days VALUE", "--quarantine"}, "serve ["},
        {{"--help", "serve"}, {"serve [--listen HOST:PORT]", "[--max-upload-mb N]", "--insecure-http"}, "key create"},
        {{"packages", "--help"}, {"| packages [--json]", "options of packages: --json"}, "tenant add"},
        {{"tenant", "list", "--json", "--help"}, {"tenant add NAME | tenant list [--json]"}, "job add"},
        {{"job", "add", "--help"}, {"job add --machine MACHINE", "job add --tenant NAME --approved"}, "jobs --machine"},
        {{"version", "--help"}, {"version | --version"}, "audit"},
        {{"--help"}, {"serve [--listen", "audit verify", "--config FILE"}, "options of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto said = say(c.args);
        EXPECT_EQ(said.code, 0) << said.err;
        EXPECT_NE(said.out.find("usage: velkor-server COMMAND [--config FILE] [--data DIR] [--db URL]"), std::string::npos);
        for (const auto& part : c.shows) EXPECT_NE(said.out.find(part), std::string::npos) << part << "\n" << said.out;
        EXPECT_EQ(said.out.find(c.notShown), std::string::npos) << said.out;
    }
    // After "--" it is an operand, not a request for help.
    const auto operand = say({"tenant", "add", "--", "--help", "x"});
    // Here "--help" and "x" are two operands where the usage names one NAME, hence code 2; read as
    // the switch, "--help" would have given 0.
    EXPECT_EQ(operand.code, 2);
    EXPECT_NE(operand.err.find("wrong number of arguments"), std::string::npos) << operand.err;
}

class StartLine : public ::testing::TestWithParam<Engine> {};
VELKOR_ON_BOTH_ENGINES(StartLine);

TEST_P(StartLine, NamesTheVersionEngineDataAndAddress) {
    TestDatabase database(GetParam());
    SupportServer server({}, database.url());
    // The expected line contains this address, and with an empty one the comparison below would
    // mean little.
    ASSERT_FALSE(server.url().empty());
    // The log comes from stopping the server; its address and data folder are still read from the
    // object afterwards.
    const auto log = server.stop();
    const std::string engine = GetParam() == Engine::postgres ? "postgresql" : "sqlite";
    const auto expected = std::string("velkor-server ") + VELKOR_EXPECTED_VERSION + " started: engine=" + engine +
                          " data=\"" + server.dataFolder() + "\" listen=" + server.url() + "\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

} // namespace
} // namespace velkor::test
