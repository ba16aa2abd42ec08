// The configuration file: each kind of key mapped to its option, the command
// line over the file, and files refused with the key and the line.

#include <fstream>
#include <regex>

#include "platform/fs.h"
#include "server/cli/commands.h"
#include "server/cli/config_file.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

// Options of the kinds the command table holds, including repeated ones.
const OptionSet known{.WithValue = {"--data", "--listen", "--max-upload-mb", "--trusted-proxy", "--hwid", "--metrics-allow",
                                    "--tenant"},
                      .Flags = {"--insecure-http", "--json"}};
// What a serve-like command takes (not --tenant nor --json).
const OptionSet used{.WithValue = {"--data", "--listen", "--max-upload-mb", "--trusted-proxy", "--hwid", "--metrics-allow"},
                     .Flags = {"--insecure-http"}};

// Text goes through parseConfig, which checks keys against known, and then applyConfig, which
// moves the settings in used into Arguments. Underscores become hyphens, and the plural list keys
// map to a singular option: trusted_proxies fills --trusted-proxy with one value per element.
TEST(ConfigFile, EachKindOfKeyBecomesItsOption) {
    struct Case {
        std::string text;
        std::string option;
        std::vector<std::string> values; // empty: the flag is set
    };
    // Whole numbers arrive as decimal text, so 7 becomes "7" beside the strings in its list. In
    // double quotes a doubled backslash stands for one, so the hardware ID comes out with a single
    // backslash.
    const std::vector<Case> cases = {
        {R"(listen = "0.0.0.0:443")", "--listen", {"0.0.0.0:443"}},
        {"max_upload_mb = 2048", "--max-upload-mb", {"2048"}},
        {"insecure_http = true", "--insecure-http", {}},
        {R"(trusted_proxies = ["10.0.0.0/8", "192.0.2.1"])", "--trusted-proxy", {"10.0.0.0/8", "192.0.2.1"}},
        {R"(hwids = ["PCI\\VEN_1", 7])", "--hwid", {"PCI\\VEN_1", "7"}},
        {R"(metrics_allow = ["127.0.0.1"])", "--metrics-allow", {"127.0.0.1"}},
        {"# a comment\n\ndata = '/srv/velkor'  # and another", "--data", {"/srv/velkor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto settings = parseConfig(c.text, "test.conf", known);
        ASSERT_TRUE(settings) << settings.error().text();
        Arguments args;
        applyConfig(*settings, used, args);
        // Flags and values are stored apart, so each branch also checks that nothing landed in the
        // other store.
        if (c.values.empty()) {
            EXPECT_TRUE(args.flag(c.option));
            EXPECT_TRUE(args.Values.empty());
        } else {
            EXPECT_EQ(args.values(c.option), c.values);
            EXPECT_TRUE(args.Flags.empty());
        }
    }
}

TEST(ConfigFile, TheCommandLineWinsAndUnusedKeysAreLeftAlone) {
    // tenant and json are in known, so parsing accepts them, but not in used, so applyConfig must
    // drop them without an error. This lets one file serve every command.
    auto settings = parseConfig("listen = \"0.0.0.0:443\"\ntrusted_proxies = [\"10.0.0.0/8\", \"10.1.0.0/16\"]\n"
                                "insecure_http = false\ntenant = \"acme\"\njson = true\ndata = \"/srv/v\"",
                                "test.conf", known);
    ASSERT_TRUE(settings) << settings.error().text();
    Arguments args;
    // Filled by hand to stand for a parsed command line. It has to be in place before applyConfig,
    // which leaves options that already have values alone.
    args.Values["--listen"] = {"127.0.0.1:9"};
    args.Values["--trusted-proxy"] = {"192.0.2.9"};
    applyConfig(*settings, used, args);
    EXPECT_EQ(args.values("--listen"), std::vector<std::string>{"127.0.0.1:9"});
    // A list on the command line replaces the file's, not adds to it.
    EXPECT_EQ(args.values("--trusted-proxy"), std::vector<std::string>{"192.0.2.9"});
    // Nothing on the command line sets --data, so the file's value fills it.
    EXPECT_EQ(args.values("--data"), std::vector<std::string>{"/srv/v"});
    EXPECT_FALSE(args.flag("--insecure-http")); // false sets nothing
    EXPECT_FALSE(args.flag("--json"));          // another command's
    EXPECT_FALSE(args.value("--tenant"));
}

// Errors tied to a key name it with its line, while broken syntax and a repeated key are checked
// by file name and line alone.
TEST(ConfigFile, RefusalsNameTheKeyAndTheLine) {
    struct Case {
        std::string text;
        std::string errPart;
    };
    const std::vector<Case> cases = {
        {"listen = \"x\"\n\ncolour = 1", "line 3: colour: no command knows this key"},
        {"insecure_http = \"yes\"", "line 1: insecure_http: takes true or false"},
        {"listen = true", "line 1: listen: takes a value"},
        {"max_upload_mb = 1.5", "line 1: max_upload_mb: takes a string or a whole number"},
        {"colours = [\"red\"]", "line 1: colours: no command takes a list"},
        {"trusted_proxies = [true]", "trusted_proxies: a list holds strings"},
        {"\n[listen]\nport = 1", "line 2: listen: takes a string"},
        {"Listen = \"x\"", "line 1: Listen: keys are lower case"},
        {"\"max-upload-mb\" = 1", "line 1: max-upload-mb: keys are lower case"},
        {"config = \"/etc/other.conf\"", "config: no command knows this key"},
        {"as_root = true", "as_root: no command knows this key"},
        {"listen = \"a\"\nlisten = \"b\"", "test.conf line 2"},
        {"listen = ", "test.conf line 1"},
        {"data = \"unterminated\n", "test.conf line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto settings = parseConfig(c.text, "test.conf", known);
        ASSERT_FALSE(settings);
        EXPECT_NE(settings.error().text().find(c.errPart), std::string::npos) << settings.error().text();
    }
}

// Adds runs in which --data and --db are not supplied by the helper, so they can come only from
// the file or from the test's own arguments.
class ConfigCommands : public ServerTest {
public:
    // Each call replaces the same file, so a path returned earlier then reads the newer text.
    std::string configFile(const std::string& text) {
        const auto path = dir.file("velkor-server.conf");
        EXPECT_TRUE(platform::writeFileReplacing(path, text));
        return path;
    }
    // The command with nothing but what args give, and defaultConfig as the box's.
    CommandRun bare(const std::vector<std::string>& args, const std::string& defaultConfig = "") {
        std::ostringstream out, err;
        // With no defaultConfig given, the default path is one no test here writes, so a
        // configuration installed on the machine cannot affect the result. The password callback
        // answers at once, so nothing waits for input.
        const int code = runCommand(args, out, err, [this] { return now; }, [] { return Result<std::string>("pw"); },
                                    defaultConfig.empty() ? dir.file("absent.conf") : defaultConfig);
        return {code, out.str(), err.str()};
    }
    std::string dataAndDb() { return "data = \"" + dataPath + "\"\ndb = \"" + database.url() + "\"\n"; }
};
VELKOR_ON_BOTH_ENGINES(ConfigCommands);

TEST_P(ConfigCommands, EveryCommandTakesItsDataAndDatabaseFromTheFile) {
    // listen is serve's: key create leaves it alone.
    const auto conf = configFile(dataAndDb() + "listen = \"127.0.0.1:1\"\n");
    ASSERT_EQ(bare({"tenant", "add", "acme", "--config", conf}).Code, 0);
    const auto key = bare({"key", "create", "--tenant", "acme", "--config", conf});
    EXPECT_EQ(key.Code, 0) << key.Err;
    // Read back through the fixture's own run(), which shows that the commands above used the
    // database named in the file.
    EXPECT_EQ(run({"tenant", "list"}).Out, "acme\n");
    // The box's own file, read without --config.
    EXPECT_EQ(bare({"tenant", "list"}, conf).Out, "acme\n");
    // The command line over the file: another data folder, another database.
    const auto other = dir.file("other");
    ASSERT_TRUE(platform::createDirectories(other));
    const auto elsewhere = bare({"tenant", "list", "--config", conf, "--data", other, "--db", "sqlite:" + other + "/v.db"});
    EXPECT_EQ(elsewhere.Code, 0) << elsewhere.Err;
    // The new database has no tenants. Seeing acme here would mean the file's database had won
    // over --db.
    EXPECT_EQ(elsewhere.Out, "");
}

TEST_P(ConfigCommands, ServeTakesItsSettingsFromTheFileUnderTheCommandLine) {
    // An unusable address on purpose: the HOST:PORT error proves the file's value reached serve.
    // The override is well formed but not loopback, so the error changes to --insecure-http. Both
    // runs are refused, so neither should start listening.
    const auto conf = configFile(dataAndDb() + "listen = \"nowhere\"\n");
    EXPECT_NE(bare({"serve", "--config", conf}).Err.find("HOST:PORT"), std::string::npos);
    const auto overridden = bare({"serve", "--config", conf, "--listen", "0.0.0.0:8080"});
    EXPECT_EQ(overridden.Code, 1);
    EXPECT_NE(overridden.Err.find("--insecure-http"), std::string::npos) << overridden.Err;
}

// A file named with --config must exist, and one unknown key stops a command even when that
// command would not use it.
TEST_P(ConfigCommands, ABadOrMissingFileStopsEveryCommand) {
    const auto missing = bare({"tenant", "list", "--config", dir.file("nowhere.conf")});
    EXPECT_EQ(missing.Code, 1);
    EXPECT_NE(missing.Err.find(dir.file("nowhere.conf")), std::string::npos) << missing.Err;
    const auto conf = configFile(dataAndDb() + "colour = \"red\"\n");
    // version is included to show that the configuration is checked even for a command with no
    // evident need of a database.
    for (const auto& args : std::vector<std::vector<std::string>>{{"tenant", "list"}, {"machines"}, {"version"}}) {
        const auto ran = bare(args, conf);
        EXPECT_EQ(ran.Code, 1);
        EXPECT_NE(ran.Err.find(conf + " line 3: colour"), std::string::npos) << ran.Err;
    }
}

// Every key the package's file shows, set as shown, is one some command takes.
TEST_P(ConfigCommands, TheShippedFileReadsWithEveryKeyUncommented) {
    auto shipped = platform::readFile(VELKOR_SHIPPED_CONFIG);
    ASSERT_TRUE(shipped) << shipped.error().text();
    // Matches only "# ", a lower-case key, " = " and a value, so a line like # listen = "x"
    // becomes a setting while ordinary prose stays a comment.
    const std::regex commented(R"(^# ([a-z_]+ = .*)$)");
    std::string uncommented;
    int keys = 0;
    std::istringstream lines(*shipped);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, commented)) {
            // The match points into line, so m must not be read once line has been replaced.
            line = m[1];
            ++keys;
        }
        uncommented += line + "\n";
    }
    // Guards against a pattern that no longer fits the file: with no matches both texts would be
    // the same and the test would prove little.
    EXPECT_GT(keys, 5);
    // Tries the file as shipped and with its settings switched on. --data and --db on the command
    // line override the paths it shows, so the run stays in the test's folder and database.
    for (const auto& text : {*shipped, uncommented}) {
        const auto ran = bare({"tenant", "list", "--config", configFile(text), "--data", dataPath, "--db", database.url()});
        EXPECT_EQ(ran.Code, 0) << ran.Err;
    }
}

} // namespace
} // namespace velkor::test
