// Owners of files and handing a folder over (POSIX only). The tests run as root,
// as the CI machine does, so that files can be given to a made-up user.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/ownership.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

using platform::FileOwner;

constexpr std::uint32_t stranger = 4242; // no account has it

// Uses lstat so that a symbolic link reports its own owner and not its target's. If the call
// fails, the zeroed st gives 0, which is root's number, but the failed expectation still marks the
// test.
std::uint32_t ownerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

class Ownership : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::effectiveUser() != 0) GTEST_SKIP() << "giving files to another user needs root";
    }
    TempDir dir;
};

TEST_F(Ownership, TellsTheOwnerByNumberAndName) {
    const auto file = dir.file("f");
    ASSERT_TRUE(platform::writeFile(file, "x"));
    auto mine = platform::fileOwner(file);
    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether there was a file to ask about. A missing file is therefore a success without an
    // owner, as the end of this test checks.
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->User, 0u);
    EXPECT_EQ((*mine)->UserName, "root");
    ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0);
    auto theirs = platform::fileOwner(file);
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ((*theirs)->User, stranger);
    EXPECT_EQ((*theirs)->Group, stranger);
    // A number without an account gives an empty name, not an error.
    EXPECT_EQ((*theirs)->UserName, "");
    auto none = platform::fileOwner(dir.file("nothing"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Ownership, HandsOverWhatTheUserOwnsWithoutFollowingLinksOut) {
    const auto root = dir.file("data");
    const auto outside = dir.file("outside");
    ASSERT_TRUE(platform::createDirectories(root + "/packages/deep"));
    ASSERT_TRUE(platform::writeFile(root + "/packages/deep/p.bin", "p"));
    ASSERT_TRUE(platform::writeFile(root + "/kept", "another user's"));
    // A third owner, neither root nor stranger, shows that the handover goes by the present owner
    // and not by place in the tree.
    ASSERT_EQ(::chown((root + "/kept").c_str(), 777, 777), 0);
    ASSERT_TRUE(platform::createDirectories(outside));
    ASSERT_TRUE(platform::writeFile(outside + "/secret", "s"));
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);

    // The 0 is the user whose entries change hands. The link itself is one of them, but following
    // it would give away the outside folder.
    ASSERT_TRUE(platform::handOverTree(root, 0, FileOwner{.User = stranger, .Group = stranger}));
    for (const auto* path : {"", "/packages", "/packages/deep", "/packages/deep/p.bin", "/link"}) {
        EXPECT_EQ(ownerOf(root + path), stranger) << path;
    }
    EXPECT_EQ(ownerOf(root + "/kept"), 777u) << "only what root owned";
    EXPECT_EQ(ownerOf(outside), 0u) << "the link's target is not the folder's";
    EXPECT_EQ(ownerOf(outside + "/secret"), 0u);
}

} // namespace
} // namespace velkor::test
