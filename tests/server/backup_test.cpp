// Backups that restore, on both engines and across them: every row, the secret
// and the package files come back; what cannot be restored safely is refused and
// leaves the installation as it was; a server refuses a secret that is not its
// database's.

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "server/backup/archive.h"
#include "server/backup/logical_copy.h"
#include "server/cli/commands.h"
#include "server/core/secret_fingerprint.h"
#include "server_fixture.h"
#include "base/base64.h"
#include "support/release_fixtures.h"

namespace velkor::test {
namespace {

using namespace server;
namespace fs = std::filesystem;

// Every row of every table, with the type of each value, table by table.
std::string contents(Database& db) {
    // The resulting text can be compared between a SQLite and a PostgreSQL database. Columns are
    // taken in the order the table declares them, so both engines' schemas must declare them in
    // the same order.
    std::string all;
    EXPECT_TRUE(db.read([&](Session& session) -> Result<void> {
        auto tables = listTables(session, db.engine());
        if (!tables) return fail(tables.error());
        for (const auto& t : *tables) {
            all += "[" + t.Name + "]\n";
            // The table name can be joined into the statement because it comes from listTables and
            // not from input.
            auto rows = session.query("SELECT * FROM " + t.Name, {});
            if (!rows) return fail(rows.error());
            // Sorted here: the engines' collations order texts differently.
            std::vector<std::string> lines;
            for (const auto& row : *rows) {
                std::string line;
                for (const auto& v : row.values) {
                    // The prefixes keep types apart: the integer 1 becomes i1|, the text "1"
                    // becomes t1|, null becomes null| and an empty text t|. A copy that turned a
                    // number into text would therefore show up.
                    if (std::holds_alternative<std::monostate>(v)) line += "null|";
                    if (const auto* n = std::get_if<std::int64_t>(&v)) line += "i" + std::to_string(*n) + "|";
                    if (const auto* s = std::get_if<std::string>(&v)) line += "t" + *s + "|";
                }
                lines.push_back(line + "\n");
            }
            std::sort(lines.begin(), lines.end());
            for (const auto& line : lines) all += line;
        }
        return {};
    }));
    return all;
}

std::int64_t idOf(Database& db, const std::string& sql) {
    // Stays 0 when the query finds no row. Any statement whose first column is an integer will do,
    // so the tests also use it for counts.
    std::int64_t id = 0;
    EXPECT_TRUE(db.read([&](Session& session) -> Result<void> {
        auto row = session.one(sql, {});
        if (!row) return fail(row.error());
        if (*row) id = (*row)->integer(0);
        return {};
    }));
    return id;
}

CommandRun runIn(const std::string& data, const std::string& url, std::vector<std::string> args) {
    // Both insertions go to the front, so the options end up before the command's own name: --db,
    // url, --data, data, then the command. With an empty url the command falls back on the SQLite
    // file in the data folder.
    args.insert(args.begin(), {"--data", data});
    if (!url.empty()) args.insert(args.begin(), {"--db", url});
    std::ostringstream out;
    std::ostringstream err;
    const auto password = []() -> Result<std::string> { return std::string("correct horse battery"); };
    // Uses the real clock, unlike the fixture's own calls that pass now, because these runs stand
    // for a separate installation.
    const int code = runCommand(args, out, err, unixNow, password);
    return {code, out.str(), err.str()};
}

std::string modeOf(const std::string& path) {
    std::ostringstream out;
    // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky, so
    // an owner-only file gives "600".
    out << std::oct << (static_cast<unsigned>(fs::status(path).permissions()) & 0777u);
    return out.str();
}

// The fixture's own installation is the source of the backups. Tests restore it into other folders
// with runIn, and expectSameAs then holds the result against the source, which must not change in
// between.
class Backups : public ServerTest {
public:
    // A small installation of every kind of row: tenants, keys, a machine with a
    // report, a package, a job, accounts with a second factor, a removed account
    // (a gap in the ids), and the audit entries of all of it.
    void populate() {
        const auto key = tenantWithKey("acme");
        const auto token = enrolled(key, "pc-1", "PC-1");
        ASSERT_EQ(send("POST", "/api/report.php", json::marshal(reportWith({"row-1", "row-2"})), "pc-1", token).Status, 200);
        const auto file = dir.file("driver.exe");
        // expectSameAs looks for exactly these bytes in the restored package store.
        ASSERT_TRUE(platform::writeFile(file, "MZ a driver"));
        ASSERT_EQ(run({"package", "add", file, "--name", "LAN", "--class", "NET", "--version", "2", "--type", "exe",
                       "--hwid", "PCI\\VEN_8086", "--tenant", "acme"}).Code, 0);
        ASSERT_EQ(run({"job", "add", "--machine", "pc-1", "--scan"}).Code, 0);
        typedPassword = "correct horse battery";
        // In a fresh database dana gets ID 1 and gone ID 2. Removing gone below leaves 2 used but
        // absent, which a restore must remember so as not to hand it out again.
        for (const auto* name : {"dana", "gone"}) ASSERT_EQ(run({"user", "add", name, "--role", "admin"}).Code, 0);
        ASSERT_EQ(run({"user", "totp", "dana"}).Code, 0);
        ASSERT_EQ(run({"user", "remove", "gone"}).Code, 0);
        // Makes sure that the database holds the fingerprint of its secret before the backup is
        // made, so the restored pair can be matched too.
        ASSERT_TRUE(matchedServerSecret(DataFolder{dataPath}, *db, now));
    }

    std::string backupFile(std::vector<std::string> extra = {}) {
        // The name is fixed and the backup command refuses an existing file, so a test can call
        // this once.
        const auto file = dir.file("backup.tar.zst");
        std::vector<std::string> args = {"backup", file};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto made = run(args);
        EXPECT_EQ(made.Code, 0) << made.Err;
        return file;
    }

    // What the restored installation holds against this one's.
    void expectSameAs(const std::string& data, Database& restored) {
        // Compares all tables at once, including the audit entries. Anything written to either
        // database between the restore and this line would make them differ.
        EXPECT_EQ(contents(restored), contents(*db));
        // The file holds the secret and a newline. An unreadable file becomes an empty text and
        // fails the comparison, rather than stopping the test.
        EXPECT_EQ(platform::readFile(data + "/server.secret").value_or(""), secret + "\n");
        // The secret must be readable by its owner alone, also after a restore has written it
        // anew.
        EXPECT_EQ(modeOf(data + "/server.secret"), "600");
        const auto digest = idOf(*db, "SELECT COUNT(*) FROM packages");
        // With exactly one package, the query below, which has no order or condition, can only
        // find that one.
        EXPECT_EQ(digest, 1);
        const PackageStore restoredStore(data + "/packages");
        inRead([&](Session& session) -> Result<void> {
            auto row = session.one("SELECT sha256 FROM packages", {});
            if (!row) return fail(row.error());
            // The digest comes from the source database and the path from the restored store, so
            // the file must lie where its digest leads, with its bytes intact.
            EXPECT_EQ(platform::readFile(restoredStore.pathOf((*row)->text(0))).value_or(""), "MZ a driver");
            return {};
        });
    }
};
VELKOR_ON_BOTH_ENGINES(Backups);

TEST_P(Backups, ARestoreBringsBackEveryRowTheSecretAndThePackagesOnEitherEngine) {
    populate();
    const auto file = backupFile();
    // The backup contains the server's secret, so it needs the same owner-only mode as the secret
    // file.
    EXPECT_EQ(modeOf(file), "600");
    // Together with the test's own engine parameter this covers all four directions, from either
    // engine into either.
    for (const auto target : {Engine::sqlite, Engine::postgres}) {
        SCOPED_TRACE(engineName(target));
        const TempDir elsewhere;
        const auto data = elsewhere.file("data");
        TestDatabase fresh(target);
        // A SQLite restore goes into the data folder's own file and needs no url; PostgreSQL gets
        // an empty database of its own for this round.
        const auto url = target == Engine::sqlite ? std::string() : fresh.url();
        const auto restored = runIn(data, url, {"restore", file});
        ASSERT_EQ(restored.Code, 0) << restored.Err;
        // Success alone is not enough: a restore that lacks package files also ends with 0 but
        // names them here.
        EXPECT_EQ(restored.Err, "");
        auto opened = openDatabase(url.empty() ? "sqlite:" + data + "/velkor.db" : url);
        ASSERT_TRUE(opened) << opened.error().text();
        // Must come before the commands below, since adding a user changes the restored database.
        expectSameAs(data, **opened);
        EXPECT_FALSE(fs::exists(data + "/velkor.db.restoring"));
        // The audit chain verifies with the restored secret, and ids are not reused.
        const auto verified = runIn(data, url, {"audit", "verify"});
        EXPECT_EQ(verified.Code, 0) << verified.Out << verified.Err;
        ASSERT_EQ(runIn(data, url, {"user", "add", "later", "--role", "admin"}).Code, 0);
        // IDs 1 and 2 were given to dana and gone. Counting on from the highest ID still present
        // would give 2 again, so 3 shows that the ID sequence itself was restored.
        EXPECT_EQ(idOf(**opened, "SELECT id FROM users WHERE name = 'later'"), 3);
    }
}

TEST_P(Backups, TheAgentsPublishedFilesComeBackWithTheirVersions) {
    populate();
    const auto agent = dir.file("VelkorDrivers.exe");
    ASSERT_TRUE(platform::writeFile(agent, release::signedFile));
    // The fixture keeps the signature in hex, while the publish command is given a file with
    // base64 and a newline, so it is converted here.
    ASSERT_TRUE(platform::writeFile(agent + ".sig", base64Encode(release::fromHex(release::signature_a)) + "\n"));
    ASSERT_TRUE(platform::writeFile(dir.file("release.pem"), release::pem_a));
    const auto published = run({"agent", "publish", agent, "--version", "1.0.2", "--signature", agent + ".sig",
                                "--release-key", dir.file("release.pem")});
    ASSERT_EQ(published.Code, 0) << published.Err;
    const auto file = backupFile();
    const TempDir elsewhere;
    const auto data = elsewhere.file("data");
    ASSERT_EQ(runIn(data, "", {"restore", file}).Code, 0);
    const PackageStore restoredStore(data + "/packages");
    // The published file is kept in the package store under its SHA-256, so its digest is enough
    // to find it after the restore.
    EXPECT_EQ(platform::readFile(restoredStore.pathOf(platform::toHex(platform::sha256(release::signedFile))))
                  .value_or(""),
              release::signedFile);
}

TEST_P(Backups, ARestoreOverAnSqliteFolderReplacesTheDatabaseAndItsJournal) {
    populate();
    const auto file = backupFile();
    const TempDir elsewhere;
    const auto data = elsewhere.file("data");
    // A folder with another database, open with its journal beside it: what a
    // restore copied over the file would have left.
    ASSERT_EQ(runIn(data, "", {"tenant", "add", "stale"}).Code, 0);
    // The connection stays open on purpose: SQLite normally deletes the write-ahead log when the
    // last one closes, and the test needs its content.
    auto stale = openDatabase("sqlite:" + data + "/velkor.db");
    ASSERT_TRUE(stale);
    ASSERT_TRUE((*stale)->write([](Session& s) { return s.exec("INSERT INTO tenants (name, created) VALUES ('more', 1)", {}); }));
    ASSERT_TRUE(fs::exists(data + "/velkor.db-wal"));
    // Read before the reset below, which closes the connection and may take the log with it.
    const auto wal = platform::readFile(data + "/velkor.db-wal").value_or("");
    stale->reset();
    ASSERT_TRUE(platform::writeFile(data + "/velkor.db-wal", wal)); // left by a server that died
    const auto restored = runIn(data, "", {"restore", file});
    ASSERT_EQ(restored.Code, 0) << restored.Err;
    // Either no log or an empty one will do. What must not remain is the old log's content, which
    // belongs to the database that was replaced.
    EXPECT_FALSE(fs::exists(data + "/velkor.db-wal") && fs::file_size(data + "/velkor.db-wal") > 0);
    auto opened = openDatabase("sqlite:" + data + "/velkor.db");
    ASSERT_TRUE(opened) << opened.error().text();
    // Also shows that the tenants stale and more are gone, because the whole contents must equal
    // the source's.
    expectSameAs(data, **opened);
}

TEST_P(Backups, AMigrationCopiesAnSqliteInstallationIntoAnEmptyPostgresDatabase) {
    populate();
    TestDatabase target(Engine::postgres);
    const auto migrated = run({"migrate", "--to", target.url()});
    // On this engine the source is not SQLite, so the command must refuse. There is nothing to
    // compare afterwards.
    if (GetParam() == Engine::postgres) {
        EXPECT_EQ(migrated.Code, 1);
        EXPECT_NE(migrated.Err.find("copies a SQLite installation"), std::string::npos) << migrated.Err;
        return;
    }
    ASSERT_EQ(migrated.Code, 0) << migrated.Err;
    auto opened = openDatabase(target.url());
    ASSERT_TRUE(opened);
    EXPECT_EQ(contents(**opened), contents(*db));
    // Runs with the old data folder and the new database: a migration moves the rows while the
    // secret stays in its folder, and the audit chain must still verify with it.
    EXPECT_EQ(runIn(dataPath, target.url(), {"audit", "verify"}).Code, 0);
    // The target now holds the rows of the first run, so the same command must be refused the
    // second time.
    const auto again = run({"migrate", "--to", target.url()});
    EXPECT_EQ(again.Code, 1);
    EXPECT_NE(again.Err.find("not empty"), std::string::npos) << again.Err;
    EXPECT_EQ(contents(**opened), contents(*db)) << "a refused migration changes nothing";
}

TEST_P(Backups, WithoutPackagesTheRestoreNamesTheMissingFiles) {
    populate();
    const auto file = backupFile({"--without-packages"});
    // Taken from the source, so that the restore's message can be checked for this very file.
    std::string digest;
    inRead([&](Session& session) -> Result<void> {
        auto row = session.one("SELECT sha256 FROM packages", {});
        if (!row) return fail(row.error());
        digest = (*row)->text(0);
        return {};
    });
    auto reader = ArchiveReader::open(file);
    ASSERT_TRUE(reader);
    std::vector<std::string> names;
    // Stops at the end of the archive and also at a read error, so the checks on the names below
    // are what show that the reading got far enough.
    for (auto entry = reader->next(); entry && *entry; entry = reader->next()) names.push_back((*entry)->Name);
    // Guards the indexing below. The three are the manifest, the secret and at least one page of
    // rows.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "velkor-backup.json");
    EXPECT_EQ(names[1], "server.secret");
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with("packages/"); }), 0);
    const TempDir elsewhere;
    TestDatabase fresh(GetParam());
    const auto url = GetParam() == Engine::sqlite ? std::string() : fresh.url();
    const auto restored = runIn(elsewhere.file("data"), url, {"restore", file});
    // Missing package files are a warning and not a failure: the rows are restored, and the
    // operator learns which files to supply.
    ASSERT_EQ(restored.Code, 0) << restored.Err;
    EXPECT_NE(restored.Err.find("1 package files are missing"), std::string::npos) << restored.Err;
    EXPECT_NE(restored.Err.find(digest), std::string::npos) << restored.Err;
}

// An archive with these entries, each a name and its bytes.
std::string archiveOf(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Entries are written in the order given and their names are not checked here, which lets the
    // tests build archives that the backup command would not make.
    auto writer = ArchiveWriter::create(path);
    EXPECT_TRUE(writer);
    for (const auto& [name, bytes] : entries) EXPECT_TRUE(writer->addBytes(name, bytes));
    EXPECT_TRUE(writer->finish());
    return path;
}

TEST_P(Backups, WhatCannotBeRestoredSafelyIsRefusedAndChangesNothing) {
    populate();
    const auto good = backupFile();
    // Takes the manifest from a good backup, so that the made-up archives agree with the real
    // schema and are refused for their one intended fault. It is the first entry, and reading it
    // is limited to 1 MiB.
    const auto manifest = [&] {
        auto reader = ArchiveReader::open(good);
        EXPECT_TRUE(reader && reader->next());
        return reader->readAll(1 << 20).value_or("");
    }();
    const std::string secretLine = secret + "\n";
    const auto cut = dir.file("cut.tar.zst");
    const auto whole = platform::readFile(good).value_or("");
    // Half of the compressed file starts like a genuine backup and breaks off later, so the fault
    // appears while reading, not at the first bytes.
    ASSERT_TRUE(platform::writeFile(cut, whole.substr(0, whole.size() / 2)));
    const auto notOurs = dir.file("notes.txt");
    ASSERT_TRUE(platform::writeFile(notOurs, "just some text"));
    // A valid page with a single tenant. With the good manifest it passes the checks on table and
    // columns, and fails because the other announced rows never come.
    const std::string page = R"({"table":"tenants","columns":["id","name","created"],"rows":[[1,"x",1]]})";
    struct Case {
        std::string name;
        std::string file;
        std::string errPart;
    };
    // Each archive is refused for a different reason, and errPart is the part of the message that
    // tells the reasons apart. Without it, a case refused by an earlier check than the intended
    // one would go unnoticed.
    const std::vector<Case> cases = {
        {"a file that is not a backup", notOurs, "cannot read the backup"},
        {"a backup cut short", cut, "Truncated zstd input"},
        {"no manifest first", archiveOf(dir.file("a1"), {{"server.secret", secretLine}}), "not a velkor-server backup"},
        {"a newer schema", archiveOf(dir.file("a2"), {{"velkor-backup.json", R"({"format":1,"database":{"schemaVersion":9999,"tables":[]}})"}, {"server.secret", secretLine}}), "newer velkor-server"},
        {"a damaged secret", archiveOf(dir.file("a3"), {{"velkor-backup.json", manifest}, {"server.secret", "../../etc"}}), "server.secret is damaged"},
        {"a file it does not list", archiveOf(dir.file("a4"), {{"velkor-backup.json", manifest}, {"server.secret", secretLine}, {"../../escape", "x"}}), "does not list"},
        {"a column the schema lacks", archiveOf(dir.file("a5"), {{"velkor-backup.json", manifest}, {"server.secret", secretLine}, {"database/000001.json", R"({"table":"tenants","columns":["id","name; DROP TABLE x"],"rows":[[1,"x"]]})"}}), "column this database does not have"},
        {"a table the schema lacks", archiveOf(dir.file("a6"), {{"velkor-backup.json", manifest}, {"server.secret", secretLine}, {"database/000001.json", R"({"table":"sqlite_master","columns":["name"],"rows":[["x"]]})"}}), "does not know"},
        {"fewer rows than announced", archiveOf(dir.file("a7"), {{"velkor-backup.json", manifest}, {"server.secret", secretLine}, {"database/000001.json", page}}), "incomplete"},
    };
    // The installation a refused restore must leave as it was.
    const TempDir elsewhere;
    const auto data = elsewhere.file("data");
    // Creates the folder, its secret and a SQLite database with one tenant, kept, whose survival
    // is checked after every case.
    ASSERT_EQ(runIn(data, "", {"tenant", "add", "kept"}).Code, 0);
    const auto keptSecret = platform::readFile(data + "/server.secret").value_or("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase fresh(GetParam());
        // On SQLite the restore aims at the folder's existing database, on PostgreSQL at a new
        // empty one. The folder's secret file is at stake both times.
        const auto url = GetParam() == Engine::sqlite ? std::string() : fresh.url();
        const auto refused = runIn(data, url, {"restore", c.file});
        EXPECT_EQ(refused.Code, 1);
        EXPECT_NE(refused.Err.find(c.errPart), std::string::npos) << refused.Err;
        EXPECT_EQ(platform::readFile(data + "/server.secret").value_or(""), keptSecret);
        // The empty url makes this read the folder's SQLite file on both engines.
        EXPECT_NE(runIn(data, "", {"tenant", "list"}).Out.find("kept"), std::string::npos);
        // A refused restore must also clear away the database it was building beside the real one.
        EXPECT_FALSE(fs::exists(data + "/velkor.db.restoring"));
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/escape"));
}

TEST_P(Backups, ARestoreIsRefusedBesideARunningServerAndIntoADatabaseWithRows) {
    populate();
    const auto file = backupFile();
    {
        // What serve holds while it runs.
        auto held = platform::FileLock::tryAcquire(dataPath + "/server.lock", platform::FileLock::Mode::shared);
        // The outer value says that the attempt worked, the inner one that the lock was obtained.
        // Without the lock the refusals below would prove nothing.
        ASSERT_TRUE(held && *held);
        const auto refused = run({"restore", file});
        EXPECT_EQ(refused.Code, 1);
        EXPECT_NE(refused.Err.find("a server is running"), std::string::npos) << refused.Err;
        // Done on SQLite alone, because migrate refuses a PostgreSQL source with another message.
        if (GetParam() == Engine::sqlite) {
            // The message must be about the running server although no database is expected at
            // this address, so the lock has to be checked before the target is opened.
            const auto migrating = run({"migrate", "--to", "postgresql://127.0.0.1:1/none"});
            EXPECT_NE(migrating.Err.find("a server is running"), std::string::npos) << migrating.Err;
        }
    }
    // The lock is released by now and the folder is new, so the rows already in the database are
    // the one reason left to refuse.
    if (GetParam() == Engine::postgres) {
        const auto before = contents(*db);
        const TempDir elsewhere;
        const auto refused = runIn(elsewhere.file("data"), database.url(), {"restore", file});
        EXPECT_EQ(refused.Code, 1);
        EXPECT_NE(refused.Err.find("not empty"), std::string::npos) << refused.Err;
        EXPECT_EQ(contents(*db), before);
    }
    // The file was made at the start of this test and still exists.
    EXPECT_EQ(run({"backup", file}).Code, 1) << "an existing file is not overwritten";
}

TEST_P(Backups, LargeRowsMakeSmallerPagesAndComeBackWhole) {
    // 3 MiB in one value, so that a page has to end because of its size and long before any usual
    // number of rows.
    const std::string big(3 * 1024 * 1024, 's');
    ASSERT_TRUE(db->write([&](Session& s) -> Result<void> {
        for (const auto* name : {"a", "b", "c"}) {
            // A failed insert is returned at once, which makes the whole transaction fail and with
            // it the ASSERT.
            if (auto put = s.exec("INSERT INTO tenants (name, created, allowed_signers) VALUES (?, 1, ?)", {name, big}); !put) {
                return put;
            }
        }
        // Not UTF-8 (which only SQLite keeps): it must come back byte for byte.
        const std::string name = GetParam() == Engine::sqlite ? "d\xff\xfe" : "d";
        // Leaves allowed_signers out, so this fourth row is small.
        return s.exec("INSERT INTO tenants (name, created) VALUES (?, 1)", {name});
    }));
    std::vector<std::size_t> pages;
    inRead([&](Session& session) -> Result<void> {
        auto outline = readOutline(session, db->engine());
        if (!outline) return fail(outline.error());
        return readPages(session, db->engine(), *outline, [&](const json::Value& page) -> Result<void> {
            // Pages of the other tables are passed over; for tenants the number of rows in each
            // page is noted, in the order they are produced.
            if (page["table"] == "tenants") pages.push_back(page["rows"].size());
            return {};
        });
    });
    // Four rows in two pages: a and b, about 6 MiB together, fill the first, and c shares the
    // second with the small d. Changing the page size or the length of big changes these numbers.
    EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2}));
    const auto file = backupFile();
    const TempDir elsewhere;
    const auto data = elsewhere.file("data");
    // The target is SQLite for both parameters, because a name that is not UTF-8 could not be
    // stored in PostgreSQL.
    ASSERT_EQ(runIn(data, "", {"restore", file}).Code, 0);
    auto opened = openDatabase("sqlite:" + data + "/velkor.db");
    ASSERT_TRUE(opened);
    EXPECT_EQ(contents(**opened), contents(*db));
}

TEST_P(Backups, ServeAndCommandsRefuseASecretThatIsNotTheirDatabasesAndMakeNoNewOne) {
    const DataFolder folder{dataPath};
    // With a matching or not yet recorded secret, the call returns the secret and leaves its
    // fingerprint in the database.
    auto first = matchedServerSecret(folder, *db, now);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, secret);
    EXPECT_TRUE(matchedServerSecret(folder, *db, now)) << "the same secret again is its own";
    // Still one row after two calls: a known fingerprint is checked, not added again.
    EXPECT_EQ(idOf(*db, "SELECT COUNT(*) FROM secret_fingerprint"), 1);
    ASSERT_TRUE(db->read([&](Session& s) -> Result<void> {
        auto row = s.one("SELECT fingerprint FROM secret_fingerprint", {});
        if (!row) return fail(row.error());
        EXPECT_EQ((*row)->text(0), secretFingerprint(secret));
        // The fingerprint is stored beside the data, so the secret must not be readable in it.
        EXPECT_EQ((*row)->text(0).find(secret), std::string::npos);
        return {};
    }));
    // Has to pass as a well-formed secret, since the refusal expected below is about the mismatch
    // and not about damage.
    const std::string other(64, 'a');
    ASSERT_TRUE(platform::writeFileReplacing(folder.secretFile(), other + "\n"));
    // Port 0 lets the system pick a free one. The call returns here because the secret is refused;
    // a server that started would keep running.
    auto refused = run({"serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(refused.Code, 1);
    EXPECT_NE(refused.Err.find("does not match the database"), std::string::npos) << refused.Err;
    // A command would key its audit entry with it: refused too, and nothing written.
    const auto command = run({"tenant", "add", "acme"});
    EXPECT_EQ(command.Code, 1);
    EXPECT_NE(command.Err.find("does not match the database"), std::string::npos) << command.Err;
    // The command must check the secret before it writes, so the tenant is not there despite the
    // valid arguments.
    EXPECT_EQ(idOf(*db, "SELECT COUNT(*) FROM tenants"), 0);
    ASSERT_TRUE(platform::removeFile(folder.secretFile()));
    refused = run({"serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(refused.Code, 1);
    // A missing secret gets its own message, different from the mismatch, because the operator has
    // to bring the file back.
    EXPECT_NE(refused.Err.find("is missing"), std::string::npos) << refused.Err;
    EXPECT_FALSE(fs::exists(folder.secretFile())) << "no new secret is made beside a database that has one";
}

} // namespace
} // namespace velkor::test
