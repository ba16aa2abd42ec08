/*
 * Runs the file helpers against real files in a TempDir made anew for each test that touches the
 * disk. Results are read back through readFile, fileSize and a count of folder entries, which
 * shows temporaries left by the replacing writes and copies. HeldFile is followed through
 * creation, moves and release, since the file on disk must vanish with its last owner. The path
 * helpers are compared as plain strings, with separate expectations for Windows where separators
 * differ.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

// Counts the direct entries of dir, folders included, without going into them. Passing the name as
// a u8string makes it read as UTF-8 on Windows too, not in the local code page.
std::size_t filesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(std::u8string(dir.begin(), dir.end())))) {
        ++n;
    }
    return n;
}

TEST(Files, WriteReadAndSize) {
    test::TempDir dir;
    const auto path = dir.file("ולקור.bin");
    // The explicit length keeps the zero byte, where a plain literal would end after "a". The line
    // ending and the 0xFF byte show that nothing is translated or checked as text.
    const std::string bytes("a\0b\r\n\xFF", 6);
    ASSERT_TRUE(writeFile(path, bytes));
    EXPECT_EQ(readFile(path).value_or(""), bytes);
    EXPECT_EQ(fileSize(path), 6u);
    ASSERT_TRUE(writeFile(path, "x"));
    EXPECT_EQ(readFile(path).value_or(""), "x") << "writeFile truncates";
}

TEST(Files, ReplacingWriteSwapsContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir.file("config.json");
    ASSERT_TRUE(writeFileReplacing(path, "old"));
    ASSERT_TRUE(writeFileReplacing(path, "new content"));
    EXPECT_EQ(readFile(path).value_or(""), "new content");
    EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(Files, FailedReplacingWriteCleansUpAfterItself) {
    test::TempDir dir;
    // A non-empty folder in the way of the final rename.
    const auto blocked = dir.file("config.json");
    ASSERT_TRUE(createDirectories(joinPath(blocked, "inner")));
    auto r = writeFileReplacing(blocked, "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(blocked), std::string::npos) << r.error().text();
    // The one entry is the blocking folder itself; the "inner" folder below it is not counted.
    EXPECT_EQ(filesIn(dir.path()), 1u) << "the temporary file was left behind";
}

// A writer killed before its rename leaves its temporary; the next write of the
// same file removes it, and only it.
TEST(Files, ReplacingWriteRemovesTemporariesOfEndedWritersOnly) {
    test::TempDir dir;
    auto ended = runChild(Context::background(), {.program = test::selfPath(), .args = test::childArgs("print_pid")});
    ASSERT_TRUE(ended);
    const std::string dead = ended->output; // the child of process_test.cpp, collected
    const std::string own = std::to_string(processId());
    // A name is removed when it is the target's own, then ".tmp", the id of an ended process, a
    // dash and digits up to the end. So "-17" goes, while a missing number, a bare dash or "-1x"
    // keeps the file.
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {"config.json.tmp" + dead + "-0", true},
        {"config.json.tmp" + dead + "-17", true},
        {"config.json.tmp" + own + "-90000", false}, // this process's own
        {"other.json.tmp" + dead + "-0", false},       // another file's
        {"config.json.tmp" + dead, false},
        {"config.json.tmp" + dead + "-", false},
        {"config.json.tmp" + dead + "-1x", false},
        {"config.json.tmpx-1", false},
        {"config.json.tmp", false},
    };
    // All of them are in place before the single write below, so one call has to tell them apart.
    for (const auto& c : cases) ASSERT_TRUE(writeFile(dir.file(c.name), "left"));
    ASSERT_TRUE(writeFileReplacing(dir.file("config.json"), "new"));
    for (const auto& c : cases) EXPECT_EQ(fileSize(dir.file(c.name)).has_value(), !c.removed) << c.name;
    EXPECT_EQ(readFile(dir.file("config.json")).value_or(""), "new");
}

// The swap of the installed executable copies it: a copy that could not be run
// would leave the installed path without a program.
TEST(Files, CopiesKeepContentAndPermissions) {
    test::TempDir dir;
    const auto from = dir.file("program");
    const auto to = dir.file("copy");
    // The literal is split because a hex escape takes in every hex digit after it, and the E would
    // join 7F. The length of 9 keeps the zero byte and the tail behind it.
    const std::string bytes("\x7F" "ELF\0tail", 9);
    ASSERT_TRUE(writeFile(from, bytes));
    ASSERT_TRUE(writeFile(to, "old"));
#ifndef _WIN32
    namespace fs = std::filesystem;
    // This is mode 0750, which a newly written file does not normally get, so finding it on the
    // copy shows that it was carried over.
    fs::permissions(from, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    ASSERT_TRUE(copyFileReplacing(from, to));
    EXPECT_EQ(readFile(to).value_or(""), bytes);
    EXPECT_EQ(filesIn(dir.path()), 2u) << "no temporary left";
#ifndef _WIN32
    EXPECT_EQ(fs::status(to).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    ASSERT_TRUE(writeFile(from, "staged"));
    ASSERT_TRUE(copyPermissions(to, from));
#ifndef _WIN32
    EXPECT_EQ(fs::status(from).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    EXPECT_FALSE(copyPermissions(dir.file("gone"), from));
    auto missing = copyFileReplacing(dir.file("gone"), to);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find(dir.file("gone")), std::string::npos) << missing.error().text();
    // The failed copy must leave the earlier content of its target in place.
    EXPECT_EQ(readFile(to).value_or(""), bytes);
}

TEST(Files, ErrorsNameOperationAndPath) {
    test::TempDir dir;
    const auto missing = dir.file("missing.txt");
    auto r = readFile(missing);
    ASSERT_FALSE(r);
    // Only the start is compared, since the reason after the colon is worded by the system.
    EXPECT_TRUE(r.error().text().starts_with("open " + missing + ": ")) << r.error().text();
    EXPECT_FALSE(fileSize(missing).has_value());
    // The parent folder does not exist, and writeFile fails instead of creating it.
    auto w = writeFile(joinPath(missing, "x"), "x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().text().starts_with("open " + joinPath(missing, "x") + ": ")) << w.error().text();
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    test::TempDir dir;
    const auto deep = joinPath(joinPath(dir.file("a"), "b"), "c");
    ASSERT_TRUE(createDirectories(deep));
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_TRUE(createDirectories(deep));
    EXPECT_TRUE(createPrivateDirectories(deep));
    ASSERT_TRUE(writeFile(dir.file("file"), ""));
    // A regular file stands where a parent folder is needed, which is an error, unlike a folder
    // that already exists.
    EXPECT_FALSE(createDirectories(joinPath(dir.file("file"), "x")));
}

TEST(Files, RenameReplacesAndRemoveDeletes) {
    test::TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.new"), "new"));
    ASSERT_TRUE(writeFile(dir.file("a"), "old"));
    ASSERT_TRUE(renameReplacing(dir.file("a.new"), dir.file("a")));
    EXPECT_EQ(readFile(dir.file("a")).value_or(""), "new");
    ASSERT_TRUE(removeFile(dir.file("a")));
    // Removing a file that is already gone is reported as a failure, so a caller that does not
    // mind has to ignore the result.
    EXPECT_FALSE(removeFile(dir.file("a")));
}

TEST(HeldFile, WrittenAnewHeldAndRemoved) {
    test::TempDir dir;
    const auto victim = dir.file("victim.txt");
    const auto path = dir.file("script.ps1");
    ASSERT_TRUE(writeFile(victim, "original"));
    // A name planted as a link to another file must not be written through.
    std::filesystem::create_hard_link(std::filesystem::path(std::u8string(victim.begin(), victim.end())),
                                      std::filesystem::path(std::u8string(path.begin(), path.end())));
    {
        // The path is already a second name for the victim's content. Truncating it in place would
        // change victim.txt as well, so create has to put a separate file under this name.
        auto held = HeldFile::create(path, "param($Exe)\n");
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_EQ(readFile(path).value_or(""), "param($Exe)\n") << "others can read it";
        EXPECT_EQ(readFile(victim).value_or(""), "original");
#ifdef _WIN32
        // Windows can refuse other openers while a handle is held. POSIX systems let the owner
        // unlink or replace an open file, so these checks are left out there.
        EXPECT_FALSE(writeFile(path, "swapped")) << "nobody can change it while it is held";
        EXPECT_FALSE(removeFile(path)) << "nobody can delete it while it is held";
        EXPECT_FALSE(renameReplacing(victim, path)) << "nobody can replace it while it is held";
#endif
    }
    EXPECT_FALSE(fileSize(path).has_value()) << "removed when released";
    EXPECT_EQ(readFile(victim).value_or(""), "original");
}

TEST(HeldFile, RemovedOnceByItsLastOwner) {
    test::TempDir dir;
    const auto first = dir.file("first.ps1");
    const auto second = dir.file("second.ps1");
    const auto exists = [](const std::string& path) { return fileSize(path).has_value(); };
    {
        auto source = HeldFile::create(first, "1");
        ASSERT_TRUE(source) << source.error().text();
        {
            // The new owner ends at the inner brace while the moved-from source lives on to the
            // outer one, which lets the two removals be told apart.
            HeldFile owner(std::move(*source));
        }
        EXPECT_FALSE(exists(first)) << "the new owner removes it";
        // A different file now takes the name before source is destroyed; a second removal by
        // source would delete it.
        ASSERT_TRUE(writeFile(first, "someone else's"));
    }
    EXPECT_TRUE(exists(first)) << "a moved-from file removes nothing";
    ASSERT_TRUE(removeFile(first));
    {
        auto target = HeldFile::create(first, "1");
        ASSERT_TRUE(target) << target.error().text();
        {
            // Target and source hold different files, so the assignment has one to release and one
            // to take over.
            auto source = HeldFile::create(second, "2");
            ASSERT_TRUE(source) << source.error().text();
            *target = std::move(*source);
        }
        // By now source has been destroyed after giving up its file, so the second file exists
        // only if the moved-from object left it alone.
        EXPECT_FALSE(exists(first)) << "what the target held goes";
        EXPECT_TRUE(exists(second)) << "what it took stays held";
    }
    EXPECT_FALSE(exists(second));
}

// A root such as "/" or "C:\" already ends in a separator and must not get another.
TEST(Files, JoinPathUsesOneSeparator) {
#ifdef _WIN32
    EXPECT_EQ(joinPath("C:\\ProgramData", "VelkorDrivers"), "C:\\ProgramData\\VelkorDrivers");
    EXPECT_EQ(joinPath("C:\\", "x"), "C:\\x");
#else
    EXPECT_EQ(joinPath("/var/lib", "VelkorDrivers"), "/var/lib/VelkorDrivers");
    EXPECT_EQ(joinPath("/", "x"), "/x");
#endif
}

TEST(Files, ParentFolderOfAPath) {
#ifdef _WIN32
    EXPECT_EQ(parentDir(R"(C:\Program Files\Velkor Drivers\VelkorDrivers.exe)"), R"(C:\Program Files\Velkor Drivers)");
    // A forward slash also separates on Windows, and the result keeps it as written.
    EXPECT_EQ(parentDir("C:/x/y.exe"), "C:/x");
#else
    EXPECT_EQ(parentDir("/opt/Velkor Drivers/VelkorDrivers"), "/opt/Velkor Drivers");
#endif
    // Without a separator there is no parent, and the answer is empty, not ".".
    EXPECT_EQ(parentDir("VelkorDrivers.exe"), "");
}

TEST(Files, PathsComparedWithoutRegardToLetterCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Only letter case is forgiven, Latin letters with marks and Cyrillic included. The text is
    // otherwise compared as it stands, so a trailing backslash makes two paths differ.
    const Case cases[] = {
        {R"(C:\Program Files\Velkor Drivers)", R"(c:\PROGRAM FILES\velkor drivers)", true},
        {R"(C:\Program Files\Velkor Drivers)", R"(C:\Program Files\Velkor Drivers\)", false},
        {R"(C:\Program Files\Velkor Drivers)", R"(C:\Program Files\Velkor)", false},
        {R"(D:\Ünïcode\Пример)", R"(d:\üNÏCODE\пример)", true},
        {R"(C:\ולקור)", R"(C:\ולקור)", true},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equalPathsIgnoringCase(c.a, c.b), c.equal) << c.a << " | " << c.b;
}

#ifndef _WIN32
TEST(Files, PrivateDirectoryIsOwnerOnly) {
    test::TempDir dir;
    const auto path = dir.file("data");
    ASSERT_TRUE(createPrivateDirectories(path));
    const auto perms = std::filesystem::status(path).permissions();
    // The mask drops the set-id and sticky bits, as a new folder may inherit set-group-ID from its
    // parent. What remains must be 0700.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}
#endif

} // namespace
} // namespace velkor::platform
