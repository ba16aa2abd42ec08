// The data folder and what the server keeps in it are its owner's only: made so
// when new, and closed again at start when an earlier version or a copy left them
// open to the box's other users.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "platform/fs.h"
#include "server/cli/commands.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;
using namespace server;

constexpr auto ownerFile = "600";
constexpr auto ownerFolder = "700";

// As ls and chmod write it, for a failure one can read.
std::string modeOf(const std::string& path) {
    const auto bits = static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::all);
    return std::to_string(bits >> 6) + std::to_string((bits >> 3) & 7) + std::to_string(bits & 7);
}

// The common umask, under which a file created without an explicit mode is 0644:
// the explicit modes are what this proves, whatever umask the test runs under.
class OrdinaryUmask {
public:
    OrdinaryUmask() : old_(::umask(022)) {}
    ~OrdinaryUmask() { ::umask(old_); }
    OrdinaryUmask(const OrdinaryUmask&) = delete;
    OrdinaryUmask& operator=(const OrdinaryUmask&) = delete;

private:
    mode_t old_;
};

int runIn(const std::string& data, const std::string& db, std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.end(), {"--data", data});
    if (!db.empty()) args.insert(args.end(), {"--db", db});
    std::ostringstream out, errors;
    const int code = runCommand(args, out, errors);
    if (err != nullptr) *err = errors.str();
    return code;
}

class DataFolderModes : public ServerTest {};
VELKOR_ON_BOTH_ENGINES(DataFolderModes);

// On SQLite the database is the data folder's own; on PostgreSQL nothing of it is there.
TEST_P(DataFolderModes, AFreshFolderItsSecretDatabaseAndBackupsAreTheOwnersOnly) {
    const OrdinaryUmask umask;
    const auto data = dir.file("fresh/data");
    const bool sqlite = GetParam() == Engine::sqlite;
    const auto db = sqlite ? std::string() : database.url();
    std::string err;
    ASSERT_EQ(runIn(data, db, {"tenant", "add", "acme"}, &err), 0) << err;
    EXPECT_EQ(modeOf(data), ownerFolder);
    EXPECT_EQ(modeOf(data + "/packages"), ownerFolder);
    EXPECT_EQ(modeOf(data + "/server.secret"), ownerFile);
    EXPECT_EQ(fs::exists(data + "/velkor.db"), sqlite);
    if (sqlite) {
        EXPECT_EQ(modeOf(data + "/velkor.db"), ownerFile);
    }

    const auto copy = dir.file("copy.tar.zst");
    EXPECT_EQ(runIn(data, db, {"backup", copy}, &err), 0) << err;
    EXPECT_EQ(modeOf(copy), ownerFile);
    // A file there, even an empty one, is someone else's: it is neither used nor removed.
    const auto planted = dir.file("planted.db");
    ASSERT_TRUE(platform::writeFile(planted, ""));
    EXPECT_EQ(runIn(data, db, {"backup", planted}), 1);
    EXPECT_TRUE(fs::exists(planted));
    EXPECT_EQ(modeOf(planted), "644");
}

// SQLite makes the -wal and -shm files of an open database with the database's own mode.
TEST(SqliteFiles, AnOpenDatabaseKeepsItsJournalToItsOwner) {
    const OrdinaryUmask umask;
    TempDir dir;
    const auto path = dir.file("own.db");
    auto opened = openDatabase("sqlite:" + path);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE((*opened)->write([](Session& s) { return s.script("CREATE TABLE scratch (x INTEGER); INSERT INTO scratch VALUES (1)"); }));
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
        EXPECT_EQ(modeOf(path + suffix), ownerFile) << suffix;
    }
}

TEST(DataFolder, AnOpenFolderIsClosedAtStartAndSaysSoOnce) {
    TempDir dir;
    const auto data = dir.file("data");
    const auto outside = dir.file("outside");
    ASSERT_TRUE(platform::createDirectories(data + "/packages"));
    const std::string secret(64, 'a');
    const struct {
        std::string path;
        fs::perms mode;
    } tooOpen[] = {
        {data, fs::perms(0755)},
        {data + "/packages", fs::perms(0777)},
        {data + "/server.secret", fs::perms(0644)},
        {data + "/velkor.db", fs::perms(0660)},
        {data + "/velkor.db-wal", fs::perms(0604)},
        {outside, fs::perms(0604)},
    };
    for (const auto& f : tooOpen) {
        if (!fs::is_directory(f.path)) {
            ASSERT_TRUE(platform::writeFile(f.path, f.path.ends_with("secret") ? secret : ""));
        }
        fs::permissions(f.path, f.mode);
    }
    // A link planted where a file of the server goes: what it names is not the server's.
    fs::create_symlink(outside, data + "/velkor.db-shm");

    testing::internal::CaptureStderr();
    auto opened = openDataFolder(data);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(modeOf(data), ownerFolder);
    EXPECT_EQ(modeOf(data + "/packages"), ownerFolder);
    for (const auto* file : {"/server.secret", "/velkor.db", "/velkor.db-wal"}) EXPECT_EQ(modeOf(data + file), ownerFile) << file;
    EXPECT_EQ(modeOf(outside), "604") << "a link is not followed";
    EXPECT_EQ(log, "data folder: closed to the group and to others: " + data + ", " + data + "/packages, " + data +
                       "/server.secret, " + data + "/velkor.db, " + data + "/velkor.db-wal\n");
    auto secretRead = serverSecret(*opened);
    ASSERT_TRUE(secretRead);
    EXPECT_EQ(*secretRead, secret) << "the secret is kept, only closed";

    testing::internal::CaptureStderr();
    EXPECT_TRUE(openDataFolder(data));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing changed, nothing said";
}

} // namespace
} // namespace velkor::test
