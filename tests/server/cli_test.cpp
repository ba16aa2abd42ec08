// The command line: its grammar, its outputs, backups, and that no secret is
// kept or shown in the clear.

#include <regex>
#include <sstream>

#include "platform/fs.h"
#include "server/cli/commands.h"
#include "server/cli/listen_address.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

// Runs server commands in process and checks the exit code and the text each writes to its output
// and error streams, then the state left behind, through later commands, a restored database or
// raw table reads. The tests built on this fixture are parameterised by database engine, while the
// loopback address test needs no database. Steps within a test share one data folder and database,
// so later steps rely on what earlier ones stored.
class Commands : public ServerTest {};
VELKOR_ON_BOTH_ENGINES(Commands);

// Exit code 2 marks a command line that does not fit the grammar, such as an unknown option or a
// missing value. Code 1 marks one that parsed but was then refused, including a required option
// left out.
TEST_P(Commands, GrammarTable) {
    struct Case {
        std::vector<std::string> args;
        int code;
        // Matched as a substring, and an empty one is found at position 0 of any text, so the
        // success row checks only the exit code.
        std::string errPart;
    };
    // The rows run in order on one database: acme is added with code 0, the same row again must
    // then fail with "already", and later rows find the tenant there. Every serve row expects a
    // refusal, so none should get as far as listening.
    const std::vector<Case> cases = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "usage"},
        {{"tenant", "add"}, 2, "wrong number of arguments"},
        {{"tenant", "add", "a", "b"}, 2, "wrong number of arguments"},
        {{"machines", "--colour"}, 2, "unknown option --colour"},
        {{"key", "create", "--tenant"}, 2, "--tenant needs a value"},
        {{"package", "add", "f", "--args"}, 2, "--args needs a value"},
        {{"key", "create"}, 1, "--tenant"},
        {{"key", "create", "--tenant", "nobody"}, 1, "no tenant named nobody"},
        {{"tenant", "add", "acme"}, 0, ""},
        {{"tenant", "add", "acme"}, 1, "already"},
        {{"tenant", "add", "  "}, 1, "1 to 100"},
        {{"key", "create", "--tenant", "acme", "--max-uses", "0"}, 1, "positive"},
        {{"key", "create", "--tenant=acme", "--expires-days=x"}, 1, "positive"},
        {{"tenant", "bootstrap", "acme", "maybe"}, 1, "on or off"},
        {{"package", "withdraw", "abc"}, 1, "positive"},
        {{"machine", "show", "#x"}, 1, "digits"},
        {{"machine", "show", "nobody"}, 1, "no machine"},
        {{"serve", "--listen", "0.0.0.0:8080"}, 1, "--insecure-http"},
        {{"serve", "--listen", "127.0.0.1.nip.io:8080"}, 1, "--insecure-http"},
        {{"serve", "--listen", "nowhere"}, 1, "HOST:PORT"},
        {{"serve", "--public-url", "http://support.example.com"}, 1, "--public-url must be https://"},
        {{"serve", "--public-url", "https://support.example.com/?t=1"}, 1, "--public-url must not carry a query"},
        {{"serve", "--public-url"}, 2, "--public-url needs a value"},
        {{"serve", "--trusted-proxy", "10.0.0.0/33"}, 1, "--trusted-proxy: not an address or address range: 10.0.0.0/33"},
        {{"serve", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "proxy.lan"}, 1, "range: proxy.lan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto ran = run(c.args);
        EXPECT_EQ(ran.Code, c.code) << ran.Err;
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << ran.Err;
    }
}

// The whole host must be a loopback literal, since a matching prefix proves nothing:
// 127.0.0.1.nip.io is a DNS name that can resolve anywhere. Leading zeros are refused because some
// parsers read them as octal, where 0127 is 87.
TEST(ListenAddress, OnlyLiteralLoopbackAddressesAndLocalhostAreTheLoopback) {
    const struct {
        std::string_view host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},          {"127.1.2.3", true},          {"127.255.255.255", true},
        {"::1", true},                {"[::1]", true},              {"localhost", true},
        {"127.0.0.1.nip.io", false},  {"localhost.evil", false},    {"evil.localhost.com", false},
        {"0.0.0.0", false},           {"127.0.0.1x", false},        {"1.2.3.4", false},
        {"127.0.0.256", false},       {"127.0.1", false},           {"127.0.0.1.", false},
        {"127.0.0.01", false},        {"0127.0.0.1", false},        {"::", false},
        {"::ffff:1.2.3.4", false},    {"128.0.0.1", false},         {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
    // The form --listen takes an IPv6 address in reaches the check without its brackets.
    const auto bracketed = parseListen("[::1]:8080");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(bracketed->Host, "::1");
    EXPECT_EQ(bracketed->Port, 8080);
    EXPECT_TRUE(isLoopbackHost(bracketed->Host));
}

// Calls runCommand directly to control where --data and --db stand. The listing through run() then
// shows that the tenant reached the fixture's database.
TEST_P(Commands, DataAndDatabaseMayComeLast) {
    std::ostringstream out, err;
    ASSERT_EQ(runCommand({"tenant", "add", "acme", "--data", dataPath, "--db", database.url()}, out, err), 0) << err.str();
    EXPECT_EQ(run({"tenant", "list"}).Out, "acme\n");
}

TEST_P(Commands, ListingsInTextAndJson) {
    const auto key = tenantWithKey("acme");
    (void)tenantWithKey("beta");
    const auto token = enrolled(key, "m-1", "PC-1");
    ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"a", "b"})), "m-1", token).OK);
    const auto text = run({"machines"}).Out;
    // regex_match must cover the whole output, so exactly one line is allowed and beta, which has
    // no machine, adds none. The machine number and the time are left open.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(#\d+\tacme\tm-1\tPC-1\t\S+Z\t2\t0\t-\n)"))) << text;
    EXPECT_EQ(run({"machines", "--tenant", "beta"}).Out, "");
    // An unknown tenant is an error, while a known one without machines gives empty output and no
    // error text to misread.
    EXPECT_EQ(run({"machines", "--tenant", "gamma"}).Code, 1);
    const auto listed = json::parse(run({"machines", "--json"}).Out);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["hostname"], "PC-1");
    // JSON carries the clock value itself, where the text listing prints a time ending in Z.
    EXPECT_EQ((*listed)[0]["lastSeen"], now);
    EXPECT_EQ((*listed)[0]["lastAddress"], "192.0.2.7");
    EXPECT_EQ(json::parse(run({"machines", "--tenant", "beta", "--json"}).Out)->dump(), "[]");
}

TEST_P(Commands, BackupIsAnArchiveThatRestoresOnEitherEngine) {
    ASSERT_EQ(run({"tenant", "add", "acme"}).Code, 0);
    const auto copy = dir.file("copy.tar.zst");
    const auto ran = run({"backup", copy});
    ASSERT_EQ(ran.Code, 0) << ran.Err;
    const auto restoredData = dir.file("restored");
    std::ostringstream out;
    std::ostringstream err;
    // No --db is given, so the restore goes to velkor.db in the new data folder, whichever engine
    // the backup came from.
    ASSERT_EQ(runCommand({"--data", restoredData, "restore", copy}, out, err, [this] { return now; }, {}), 0) << err.str();
    auto restored = openDatabase("sqlite:" + restoredData + "/velkor.db");
    ASSERT_TRUE(restored) << restored.error().text();
    // Names are joined without a separator, so the comparison also proves there is one tenant: a
    // second acme would give acmeacme.
    std::string names;
    ASSERT_TRUE((*restored)->read([&](Session& s) -> Result<void> {
        auto rows = s.query("SELECT name FROM tenants", {});
        if (!rows) return fail(rows.error());
        for (const auto& r : *rows) names += r.text(0);
        return {};
    }));
    EXPECT_EQ(names, "acme");
    EXPECT_EQ(run({"backup", copy}).Code, 1) << "an existing file is not overwritten";
}

// Every text the database holds, table by table.
std::string everythingStored(Database& db) {
    std::string all;
    const auto done = db.read([&](Session& s) -> Result<void> {
        // The list is written by hand, so a new table is searched only once it is named here.
        // SELECT * picks up new columns by itself.
        for (const char* table : {"tenants", "enroll_keys", "machines", "driver_rows", "driver_history", "packages",
                                  "package_hwids", "package_tenants", "jobs"}) {
            auto rows = s.query(std::string("SELECT * FROM ") + table, {});
            if (!rows) return fail(rows.error());
            for (const auto& row : *rows) {
                // The newline keeps neighbouring values apart, so a match lies within one value
                // and is not formed by two joined ones.
                for (std::size_t c = 0; c < row.values.size(); ++c) all += row.text(c) + "\n";
            }
        }
        return {};
    });
    EXPECT_TRUE(done);
    return all;
}

TEST_P(Commands, NoSecretInTheClearInTheDatabaseTheLogOrTheOutput) {
    // Capture starts before the first key is made, so log lines from creating keys and enrolling
    // are searched too.
    testing::internal::CaptureStderr();
    std::string outputs;
    const auto key = tenantWithKey("acme");
    const auto quarantine = tenantWithKey("acme", {"--quarantine"});
    ASSERT_EQ(run({"tenant", "bootstrap", "acme", "on"}).Code, 0);
    const auto bootstrapKey = send("GET", "/api/bootstrap.php").Body.value("enrollKey", "");
    std::vector<std::string> secrets = {key, quarantine, bootstrapKey};
    // Loops over a separate list because secrets grows inside the body, which could invalidate
    // iterators into it. Afterwards entries 0 to 2 are keys and 3 to 5 the machine tokens, which
    // is why secrets[3] is a token below.
    for (const auto& k : {key, quarantine, bootstrapKey}) secrets.push_back(enrolled(k, "m-" + k.substr(0, 6)));
    (void)send("POST", "/api/enroll.php", json::marshal(EnrollRequest{key + "x", "PC", "m-x"}), "m-x"); // refused
    (void)send("GET", "/api/jobs.php", "", "m-1", secrets[3] + "0");                                   // 401
    // key revoke is handed the key itself, so its output must not echo the argument.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"machines"}, {"machines", "--json"}, {"tenant", "list", "--json"}, {"key", "revoke", key}}) {
        const auto ran = run(args);
        outputs += ran.Out + ran.Err;
    }
    const auto shownRows = json::parse(run({"machines", "--json"}).Out);
    for (const auto& m : *shownRows) outputs += run({"machine", "show", m["machineId"], "--json"}).Out;
    const auto log = testing::internal::GetCapturedStderr();
    // Also shows that the capture worked: an empty log would pass the searches below without
    // proving anything.
    EXPECT_NE(log.find("enrolment: machine="), std::string::npos) << "enrolments are logged";

    const auto stored = everythingStored(*db);
    std::string files;
    // SQLite's files are searched as raw bytes as well, since pages can keep data that no query
    // returns. Recent writes may still sit only in the -wal file; if that file is absent it counts
    // as empty.
    if (GetParam() == Engine::sqlite) {
        const auto path = database.url().substr(std::string("sqlite:").size());
        for (const auto& suffix : {"", "-wal"}) files += platform::readFile(path + suffix).value_or("");
    }
    for (const auto& secret : secrets) {
        // A bootstrap answer without enrollKey yields an empty string, which find locates at 0.
        // Checking the length first reports that as a bad secret and not as a leak.
        ASSERT_EQ(secret.size() >= 40, true) << secret;
        EXPECT_EQ(stored.find(secret), std::string::npos) << "database";
        EXPECT_EQ(files.find(secret), std::string::npos) << "database files";
        EXPECT_EQ(log.find(secret), std::string::npos) << "log";
        EXPECT_EQ(outputs.find(secret), std::string::npos) << "command output";
    }
}

} // namespace
} // namespace velkor::test
