// Who may use a data folder: its owner; root only when it says --as-root, and
// then what it makes goes to the owner. And a command given no data folder and
// no configuration refuses instead of making one where it stands.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "server/cli/commands.h"
#include "server_fixture.h"
#include "support/support_server.h"

namespace velkor::test {
namespace {

using namespace server;
using namespace std::chrono_literals;

// A user number no account has, as a folder restored from another box may carry.
constexpr uid_t strangerUid = 4242;
// Debian's unprivileged account, which every Debian box has.
constexpr uid_t nobodyUid = 65534;

// The working folder changed for the test's scope.
class InFolder {
public:
    explicit InFolder(const std::string& path) : old_(std::filesystem::current_path()) { std::filesystem::current_path(path); }
    ~InFolder() { std::filesystem::current_path(old_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path old_;
};

class DataOwner : public ServerTest {
public:
    void giveFolderTo(uid_t uid) { ASSERT_EQ(::chown(dataPath.c_str(), uid, uid), 0) << dataPath; }

    // Every file and folder of the data folder and who owns it, for a failure to show.
    std::vector<std::pair<std::string, uid_t>> owners() {
        std::vector<std::pair<std::string, uid_t>> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dataPath)) {
            struct stat st {};
            EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
            all.emplace_back(entry.path().string(), st.st_uid);
        }
        return all;
    }
};
VELKOR_ON_BOTH_ENGINES(DataOwner);

TEST_P(DataOwner, RootIsRefusedAnotherUsersFolderUnlessItSaysAsRoot) {
    giveFolderTo(strangerUid);
    const auto refused = run({"tenant", "add", "acme"});
    EXPECT_EQ(refused.Code, 1);
    EXPECT_NE(refused.Err.find("belongs to user number 4242"), std::string::npos) << refused.Err;
    EXPECT_NE(refused.Err.find("--as-root"), std::string::npos) << refused.Err;
    EXPECT_EQ(run({"tenant", "list", "--as-root"}).Out, "") << "the refused command wrote nothing";

    const auto added = run({"tenant", "add", "acme", "--as-root"});
    ASSERT_EQ(added.Code, 0) << added.Err;
    EXPECT_EQ(run({"tenant", "list", "--as-root"}).Out, "acme\n");
    const auto all = owners();
    EXPECT_FALSE(all.empty());
    for (const auto& [path, uid] : all) EXPECT_EQ(uid, strangerUid) << path << " stayed root's";
    EXPECT_EQ(run({"tenant", "list"}).Code, 1) << "still refused without --as-root";
}

TEST_P(DataOwner, TheRefusalSaysHowToRunTheCommandAsTheOwner) {
    giveFolderTo(nobodyUid);
    const auto refused = run({"machines", "--tenant", "a b"});
    EXPECT_EQ(refused.Code, 1);
    EXPECT_NE(refused.Err.find("belongs to nobody; run the command as that user: runuser -u nobody -- velkor-server --data " +
                               dataPath),
              std::string::npos)
        << refused.Err;
    EXPECT_NE(refused.Err.find(" machines --tenant 'a b'"), std::string::npos) << refused.Err;
    // A password given in a database URL is not repeated.
    for (const auto* url : {"postgresql://velkor:s3cret@127.0.0.1/velkor", "postgresql://velkor@127.0.0.1/velkor?password=s3cret"}) {
        const auto quoted = run({"machines", "--db", url});
        EXPECT_EQ(quoted.Code, 1);
        EXPECT_EQ(quoted.Err.find("s3cret"), std::string::npos) << quoted.Err;
        EXPECT_NE(quoted.Err.find("PASSWORD"), std::string::npos) << quoted.Err;
    }
}

// The real program, as a user that owns neither the folder nor root's powers.
TEST_P(DataOwner, AnotherUserIsRefusedAndAsRootIsNotForIt) {
    if (!platform::fileSize("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    giveFolderTo(strangerUid);
    // The user must reach the folder to be told whose it is.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto asNobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--reuid", std::to_string(nobodyUid), "--regid", std::to_string(nobodyUid),
                                   "--clear-groups", supportServerProgram()});
        const ScopedContext ctx(Context::background(), 120s);
        auto ran = platform::runChild(ctx, {.program = "/usr/bin/setpriv", .args = args, .separateErrors = true});
        EXPECT_TRUE(ran) << ran.error().text();
        return ran.value_or(platform::ChildExit{.exitCode = -1});
    };
    // Its own configuration, not the box's (which nobody may not read).
    const auto empty = dir.file("empty.conf");
    ASSERT_TRUE(platform::writeFile(empty, ""));
    ASSERT_EQ(::chmod(empty.c_str(), 0644), 0);
    const std::vector<std::string> where = {"--data", dataPath, "--db", database.url(), "--config", empty};
    auto add = std::vector<std::string>{"tenant", "add", "acme"};
    add.insert(add.end(), where.begin(), where.end());
    const auto refused = asNobody(add);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.errors.find("belongs to user number 4242"), std::string::npos) << refused.errors;
    add.push_back("--as-root");
    const auto notRoot = asNobody(add);
    EXPECT_EQ(notRoot.exitCode, 1);
    EXPECT_NE(notRoot.errors.find("--as-root is for root only"), std::string::npos) << notRoot.errors;
    EXPECT_EQ(run({"tenant", "list", "--as-root"}).Out, "");
}

TEST_P(DataOwner, WithoutDataOrConfigurationNoFolderIsMade) {
    TempDir here;
    const InFolder inside(here.path());
    std::ostringstream out, err;
    const auto bare = [&](std::vector<std::string> args) {
        out.str("");
        err.str("");
        return runCommand(args, out, err, [this] { return now; }, [] { return Result<std::string>("pw"); },
                          here.file("absent.conf"));
    };
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"tenant", "add", "acme", "--db", database.url()},
             {"key", "create", "--tenant", "acme"},
             {"serve", "--listen", "127.0.0.1:0"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(bare(args), 1);
        EXPECT_NE(err.str().find("pass --config FILE or --data DIR"), std::string::npos) << err.str();
        EXPECT_FALSE(platform::isDirectory(here.file("velkor-server-data")));
    }
    // A folder made on purpose for a first try is still used.
    ASSERT_TRUE(platform::createDirectories(here.file("velkor-server-data")));
    EXPECT_EQ(bare({"tenant", "add", "acme", "--db", database.url()}), 0) << err.str();
    EXPECT_TRUE(platform::fileSize(here.file("velkor-server-data/server.secret")));
}

} // namespace
} // namespace velkor::test
