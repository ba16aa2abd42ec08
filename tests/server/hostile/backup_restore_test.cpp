// A backup of the real server taken while agents report and an upload streams,
// the data destroyed, the restore: the server comes back as it was at the backup,
// its agents working without enrolling again.

#include <atomic>
#include <filesystem>
#include <thread>

#include "hostile_fixture.h"
#include "platform/fs.h"
#include "support/percent_encoding.h"
#include "support/raw_socket.h"
#include "wire/protocol.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// world() without the machine the load came from, whose reports went on after the backup.
std::string worldWithout(const std::string& world, const std::string& hostname) {
    const auto end = world.find('\n');
    auto machines = json::parse(world.substr(0, end)).value_or(json::Value::array());
    json::Value kept = json::Value::array();
    for (const auto& m : machines) {
        if (m.value("hostname", "") != hostname) kept.push_back(m);
    }
    return kept.dump() + world.substr(end);
}

std::string loadReport() {
    Report report{.AppVersion = "1.0.1", .LastScan = "2027-01-15 10:00:00", .Updates = 1, .Event = "agent"};
    report.Computer.Name = "LOAD";
    report.Drivers.push_back(Driver{.ID = "row-1", .Name = "Driver", .CurVersion = "1.0", .NewVersion = "2.0", .Tag = "update"});
    return json::marshal(report);
}

// The database emptied as a lost disk would leave it: on PostgreSQL every table
// gone, on SQLite the file with the rest of the data folder.
void destroyData(const std::string& url, const std::string& data) {
    if (url.starts_with("postgres")) {
        auto db = server::openDatabase(url);
        ASSERT_TRUE(db) << db.error().text();
        ASSERT_TRUE((*db)->write([](server::Session& s) { return s.script("DROP SCHEMA public CASCADE; CREATE SCHEMA public"); }));
    }
    fs::remove_all(data);
}

TEST_P(Hostile, ABackupUnderLoadRestoresTheServerAsItWasAndItsAgentsGoOn) {
    const auto loadPc = enrol(betaKey, "load-pc", "LOAD");
    const auto before = world();
    // An upload that has begun streaming when the backup starts, and ends after it.
    const std::string file = "MZ" + std::string(2 * 1024 * 1024, 'x');
    const json::Value meta = {{"name", "late"}, {"class", "NET"}, {"version", "1"}, {"type", "exe"}, {"args", ""},
                              {"importance", ""}, {"hwids", json::Value::array({"PCI\\VEN_1"})},
                              {"tenants", json::Value::array({"acme"})}, {"everyone", false}};
    RawConnection upload(server.port());
    ASSERT_TRUE(upload.connected());
    ASSERT_TRUE(upload.send("POST /panel/api/packages/upload?meta=" + percentEncoded(json::write(meta)) +
                            " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nCookie: velkor_panel=" + dana.Cookie +
                            "\r\nX-CSRF-Token: " + dana.Csrf + "\r\nContent-Length: " + std::to_string(file.size()) +
                            "\r\n\r\n" + file.substr(0, file.size() / 2)));
    // Answers count, refusals too: past its hourly reports the agent is answered 429.
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::jthread reporting([&] {
        for (int i = 0; i < 5000 && !stop; ++i) {
            if (agent(loadPc, "POST", "/api/report.php", loadReport()).Status != 0) ++answered;
        }
    });
    for (int i = 0; i < 600 && answered < 3; ++i) std::this_thread::sleep_for(50ms);
    const auto backup = platform::joinPath(platform::parentDir(server.dataFolder()), "backup.tar.zst");
    const int beforeBackup = answered;
    const auto made = server.command({"backup", backup});
    const int afterBackup = answered;
    stop = true;
    reporting.join();
    ASSERT_EQ(made.exitCode, 0) << made.output << made.errors;
    EXPECT_GT(afterBackup, beforeBackup) << "the agent was answered while the backup ran";
    ASSERT_TRUE(upload.send(file.substr(file.size() / 2)));
    EXPECT_EQ(statusOf(upload.receiveAll(60s).bytes), 200);

    const auto refused = server.command({"restore", backup});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.errors.find("a server is running"), std::string::npos) << refused.errors;

    (void)server.stop();
    destroyData(database.url(), server.dataFolder());
    const auto restored = server.command({"restore", backup});
    ASSERT_EQ(restored.exitCode, 0) << restored.output << restored.errors;
    server.start();
    ASSERT_TRUE(server.listening());

    // Everything as it was at the backup: the upload that ended after it is not there.
    EXPECT_EQ(worldWithout(world(), "LOAD"), worldWithout(before, "LOAD"));
    const auto verified = server.command({"audit", "verify"});
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;
    // Agents go on with their tokens; their jobs, packages and downloads are back.
    const auto jobs = agent(acme1, "GET", "/api/jobs.php");
    ASSERT_EQ(jobs.Status, 200) << jobs.Body;
    EXPECT_EQ(jobs.Json["jobs"].size(), 1u);
    const auto download = agent(acme1, "GET", "/api/package.php?id=" + acmePackage);
    EXPECT_EQ(download.Status, 200);
    EXPECT_EQ(download.Body, "MZ driver of acme");
    // Its report window came back too, so it is asked its jobs rather than a report.
    EXPECT_EQ(agent(loadPc, "GET", "/api/jobs.php").Status, 200);
    // Accounts sign in with their second factor; keys enrol.
    const auto signedIn = signIn("eli", "correct horse battery");
    EXPECT_FALSE(signedIn.Cookie.empty());
    EXPECT_FALSE(enrol(acmeKey, "acme-pc-3", "ACME-3").Token.empty());
}


TEST_P(Hostile, AnSqliteInstallationMigratedToPostgresServesItsAgentsAndAccounts) {
    TestDatabase target(server::Engine::postgres);
    if (GetParam() == server::Engine::postgres) {
        const auto refused = server.command({"migrate", "--to", target.url()});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.errors.find("copies a SQLite installation"), std::string::npos) << refused.errors;
        return;
    }
    const auto running = server.command({"migrate", "--to", target.url()});
    EXPECT_EQ(running.exitCode, 1);
    EXPECT_NE(running.errors.find("a server is running"), std::string::npos) << running.errors;
    (void)server.stop();
    const auto migrated = server.command({"migrate", "--to", target.url()});
    ASSERT_EQ(migrated.exitCode, 0) << migrated.output << migrated.errors;

    SupportServer moved({}, target.url(), server.dataFolder());
    ASSERT_FALSE(moved.url().empty());
    const auto verified = moved.command({"audit", "verify"});
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;
    const auto acmeMachines = moved.value({"machines", "--tenant", "acme", "--json"});
    EXPECT_EQ(json::parse(acmeMachines).value_or(json::Value()).size(), 2u) << acmeMachines;
    Headers as = {{"X-Machine-Id", acme1.Id}, {"X-Machine-Token", acme1.Token}};
    const auto jobs = exchange(moved.port(), "GET", "/api/jobs.php", "", as);
    ASSERT_EQ(jobs.Status, 200) << jobs.Body;
    EXPECT_EQ(jobs.Json["jobs"].size(), 1u);
    const auto download = exchange(moved.port(), "GET", "/api/package.php?id=" + acmePackage, "", as);
    EXPECT_EQ(download.Status, 200);
    EXPECT_EQ(download.Body, "MZ driver of acme");
    const auto signedIn = exchange(moved.port(), "POST", "/panel/api/signin",
                                   json::write({{"name", "eli"}, {"password", "correct horse battery"}, {"code", nextCode("eli")}}),
                                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(signedIn.Status, 200) << signedIn.Body;
}

} // namespace
} // namespace velkor::test
