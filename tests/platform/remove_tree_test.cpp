#include "platform/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

namespace fs = std::filesystem;

fs::path native(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(native(path), ec));
}

// A data folder as the application leaves it: files, a nested folder with
// scripts, an empty folder and a read-only file.
void fillTree(const std::string& root) {
    ASSERT_TRUE(createDirectories(joinPath(joinPath(root, "ps"), "nested")));
    ASSERT_TRUE(createDirectories(joinPath(root, "empty")));
    ASSERT_TRUE(writeFile(joinPath(root, "config.json"), "{}"));
    ASSERT_TRUE(writeFile(joinPath(joinPath(joinPath(root, "ps"), "nested"), "סריקה.ps1"), "x"));
    const auto readOnly = joinPath(root, "last_scan.json");
    ASSERT_TRUE(writeFile(readOnly, "{}"));
    fs::permissions(native(readOnly), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// A folder outside the tree with a file in it, which no removal may touch.
struct Outside {
    std::string dir;
    std::string file;
};
Outside makeOutside(const test::TempDir& at) {
    Outside outside{at.file("outside"), joinPath(at.file("outside"), "keep.txt")};
    EXPECT_TRUE(createDirectories(outside.dir));
    EXPECT_TRUE(writeFile(outside.file, "mine"));
    return outside;
}

// Makes a link, or skips where the system only pretends to (Wine's
// CreateSymbolicLinkW reports success and creates nothing).
void linkOrSkip(const std::string& target, const std::string& link, bool directory) {
    std::error_code ec;
    if (directory) {
        fs::create_directory_symlink(native(target), native(link), ec);
    } else {
        fs::create_symlink(native(target), native(link), ec);
    }
    if (ec || !exists(link)) GTEST_SKIP() << "this system cannot make a link here: " << ec.message();
}

TEST(RemoveTree, RemovesEverythingUnderTheFolderAndTheFolder) {
    test::TempDir dir;
    const auto root = dir.file("VelkorDrivers");
    fillTree(root);
    const auto removed = removeTree(root);
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(removeTree(root)) << "a folder that is not there is success";
}

TEST(RemoveTree, LinksInsideAreRemovedThemselvesAndNeverFollowed) {
    test::TempDir dir;
    const auto outside = makeOutside(dir);
    const auto root = dir.file("VelkorDrivers");
    fillTree(root);
    linkOrSkip(outside.dir, joinPath(root, "window"), true);
    linkOrSkip(outside.dir, joinPath(joinPath(root, "ps"), "deeper"), true);
    linkOrSkip(outside.file, joinPath(root, "keep-link.txt"), false);
    if (IsSkipped()) return;

    EXPECT_TRUE(removeTree(root));
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(readFile(outside.file).value_or("<gone>"), "mine");
}

TEST(RemoveTree, ALinkAsTheFolderItselfIsRemovedAloneNotWhatItPointsTo) {
    test::TempDir dir;
    const auto outside = makeOutside(dir);
    const auto root = dir.file("VelkorDrivers");
    linkOrSkip(outside.dir, root, true);
    if (IsSkipped()) return;
    EXPECT_TRUE(removeTree(root));
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(readFile(outside.file).value_or("<gone>"), "mine");
}

#ifdef _WIN32
// What another process holds open without delete sharing stays, with the folders
// above it; everything else goes and the error names the file.
TEST(RemoveTree, SkipsWhatIsHeldOpenAndRemovesTheRest) {
    test::TempDir dir;
    const auto root = dir.file("VelkorDrivers");
    fillTree(root);
    const auto heldPath = joinPath(joinPath(root, "ps"), "held.ps1");
    auto held = HeldFile::create(heldPath, "in use");
    ASSERT_TRUE(held);
    const auto removed = removeTree(root);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text().find("held.ps1"), std::string::npos) << removed.error().text();
    EXPECT_TRUE(exists(heldPath));
    for (const char* gone : {"config.json", "last_scan.json", "empty"}) EXPECT_FALSE(exists(joinPath(root, gone))) << gone;
    EXPECT_FALSE(exists(joinPath(joinPath(root, "ps"), "nested")));
}
#endif

} // namespace
} // namespace velkor::platform
