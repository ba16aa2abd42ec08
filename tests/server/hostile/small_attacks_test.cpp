// The real server against small attacks, on both engines: terminal controls in
// what a machine reports, shown to whoever lists it on the command line, and the
// files of the server read by the box's other users.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "hostile_fixture.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

// A window title, a cleared screen, a carriage return over the line, an 8-bit CSI
// (U+009B), and a line feed and a tab that would forge a line and a column.
const std::string controls = "A\x1B]0;owned\x07" "B\x1B[2JC\rD\xC2\x9B" "E\nstate: -\tF";
const std::string printed = "A]0;ownedBCDEstate: -F";

std::string reportWith(const std::string& text) {
    const json::Value computer = {{"name", text}, {"manufacturer", text}, {"model", text},
                                  {"os", text},   {"osVersion", text},    {"user", text}};
    const json::Value row = {{"id", "wu:EVIL-1"}, {"type", text}, {"name", text}, {"cls", text}, {"cur", text},
                             {"next", text},      {"tag", "update"}, {"note", text}, {"status", "failed"}, {"error", text}};
    return json::write({{"appVersion", text}, {"computer", computer}, {"lastScan", text}, {"wuError", text},
                        {"drivers", json::Value::array({row})}, {"event", "scan"}});
}

// Only line feeds and tabs of the listing's own; no other C0 control, no DEL, no C1.
void expectNoControls(const std::string& output, const std::string& listing) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        const bool c1 = c == 0xC2 && i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) <= 0x9F;
        EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1)
            << listing << ": byte " << int(c) << " at " << i << " of\n" << output;
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_P(Hostile, TerminalControlsAMachineReportsNeverReachTheTerminal) {
    const auto evil = enrol(acmeKey, "evil-pc", controls);
    ASSERT_EQ(agent(evil, "POST", "/api/report.php", reportWith(controls)).Status, 200);
    const auto job = cli({"job", "add", "--machine", "evil-pc", "--scan"});
    ASSERT_EQ(agent(evil, "GET", "/api/jobs.php").Status, 200);
    const auto result = json::write({{"id", std::stoll(job)}, {"status", "failed"}, {"log", controls}});
    ASSERT_EQ(agent(evil, "POST", "/api/jobs.php", result).Status, 200);
    // A name typed at the panel's sign-in is the audit log's actor.
    EXPECT_EQ(panel("", "", "POST", "api/signin", json::write({{"name", controls}, {"password", "x"}})).Status, 403);

    const std::vector<std::vector<std::string>> listings = {{"machine", "show", "evil-pc"}, {"machines"},
                                                            {"jobs", "--machine", "evil-pc"}, {"approvals", "--tenant", "acme"},
                                                            {"audit", "list", "--limit", "5"}};
    for (const auto& listing : listings) expectNoControls(cli(listing), listing[0]);

    const auto shown = linesOf(cli({"machine", "show", "evil-pc"}));
    for (const auto& line : {"host name: " + printed, "computer: " + printed + " " + printed,
                             "system: " + printed + " " + printed, "application: " + printed, "last scan: " + printed,
                             "windows update error: " + printed,
                             "  wu:EVIL-1\t" + printed + "\t" + printed + "\t" + printed + " -> " + printed +
                                 "\tupdate\tfailed\t" + printed}) {
        EXPECT_NE(std::ranges::find(shown, line), shown.end()) << line << "\nin\n" << cli({"machine", "show", "evil-pc"});
    }
    // The host name's line feed and tab forged no line and no column.
    const auto machines = linesOf(cli({"machines"}));
    ASSERT_EQ(machines.size(), 4u) << cli({"machines"});
    const auto row = std::ranges::find_if(machines, [](const std::string& l) { return l.find("evil-pc") != l.npos; });
    ASSERT_NE(row, machines.end());
    EXPECT_EQ(std::ranges::count(*row, '\t'), 7) << *row;
    EXPECT_NE(row->find("\t" + printed + "\t"), std::string::npos) << *row;

    // The JSON forms keep every character, each control escaped by the writer.
    const auto raw = cli({"machine", "show", "evil-pc", "--json"});
    expectNoControls(raw, "machine show --json");
    EXPECT_NE(raw.find(R"(\u001b]0;owned\u0007B\u001b[2JC\rD\u009bE\nstate: -\tF)"), std::string::npos) << raw;
    const auto parsed = json::parse(raw).value_or(json::Value{});
    EXPECT_EQ(parsed["machine"]["computer"]["manufacturer"], controls);
    EXPECT_EQ(parsed["drivers"][0]["name"], controls);
    EXPECT_EQ(parsed["jobs"][0]["log"], controls);
    expectNoControls(cli({"audit", "list", "--limit", "5", "--json"}), "audit list --json");
}

// Others on the box read neither the secret nor the database: nothing the server
// made is open to the group or to others, packages included (the process's umask).
TEST_P(Hostile, NothingTheServerKeepsIsOpenToOtherUsers) {
    std::vector<fs::path> kept = {server.dataFolder()};
    for (const auto& entry : fs::recursive_directory_iterator(server.dataFolder())) kept.push_back(entry.path());
    const auto sqlite = std::string_view(database.url()).substr(0, 7) == "sqlite:";
    if (sqlite) {
        const auto db = database.url().substr(7);
        for (const auto* suffix : {"", "-wal", "-shm"}) kept.emplace_back(db + suffix);
    }
    std::size_t packages = 0;
    for (const auto& path : kept) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        if (path.parent_path().filename() == "packages") ++packages;
        const auto others = fs::symlink_status(path).permissions() & (fs::perms::group_all | fs::perms::others_all);
        EXPECT_EQ(others, fs::perms::none);
    }
    EXPECT_GE(packages, 2u) << "the world's two packages are among them";
    EXPECT_TRUE(fs::exists(fs::path(server.dataFolder()) / "server.secret"));
}

} // namespace
} // namespace velkor::test
