/*
 * Checks downloadPackage against a fake server: a package ends up in the pkgs folder only if its
 * bytes match the catalog's SHA-256, and a refused, cut or mismatching download gives an error
 * instead. The fixture points ProgramData at a temporary folder and remote at the fake server.
 * Each test sets what the server answers, downloads, and then looks at the returned path or error,
 * the files on disk and, in places, the requests the server saw.
 */
#include "app/install/package.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "common/datadir.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/fake_server.h"
#include "support/raw_capture.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

class PackageDownload : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeServer server;
    // Built from server.url(), so server has to be declared before it.
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m"}};

    static std::string digestOf(std::string_view bytes) { return platform::toHex(platform::sha256(bytes)); }
    static std::string inPackages(const std::string& name) {
        return platform::joinPath(platform::joinPath(dataDir(), "pkgs"), name);
    }
};

TEST_F(PackageDownload, FileNameAndVerification) {
    const std::string body = "driver package bytes";
    const std::string digest = digestOf(body);
    server.setPackageFile(17, body);
    // A file name is "pkg", the id, "_", the first 12 digits of the digest as toHex writes them,
    // and an extension. The digest matches in either case, but the type is case-sensitive: "exe"
    // gives .exe, while "EXE" gives .zip.
    const struct {
        const char* name;
        std::string type;
        std::string sha256;
        std::string file; // empty: the download fails with the integrity error and leaves no file
    } cases[] = {
        {"upper-case digest", "zip", toUpper(digest), "pkg17_" + digest.substr(0, 12) + ".zip"},
        {"installer", "exe", digest, "pkg17_" + digest.substr(0, 12) + ".exe"},
        {"installer type in capitals", "EXE", digest, "pkg17_" + digest.substr(0, 12) + ".zip"},
        {"another file's digest", "exe", digestOf("other"), ""},
    };
    for (const auto& c : cases) {
        const CatalogPkg pkg{.ID = 17, .Type = c.type, .SHA256 = c.sha256};
        auto path = downloadPackage(Context::background(), remote, pkg);
        if (c.file.empty()) {
            ASSERT_FALSE(path) << c.name;
            EXPECT_EQ(path.error().text(), integrityFailed) << c.name;
            // The name the file would have had: it comes from the catalog's digest, here that of
            // "other", and not from the bytes received.
            const std::string name = "pkg17_" + c.sha256.substr(0, 12) + ".exe";
            EXPECT_FALSE(platform::fileSize(inPackages(name))) << c.name << ": the file is deleted";
            continue;
        }
        ASSERT_TRUE(path) << c.name << ": " << path.error().text();
        EXPECT_EQ(*path, inPackages(c.file)) << c.name;
        EXPECT_EQ(platform::readFile(*path).value_or(""), body) << c.name;
    }
    EXPECT_EQ(server.requestsTo("/api/package.php").back().target, "/api/package.php?id=17");
}

TEST_F(PackageDownload, SecondDownloadReplacesTheFile) {
    const std::string body = "abc";
    server.setPackageFile(3, body);
    const CatalogPkg pkg{.ID = 3, .Type = "exe", .SHA256 = digestOf(body)};
    auto first = downloadPackage(Context::background(), remote, pkg);
    ASSERT_TRUE(first) << first.error().text();
    // Longer than the three bytes served, so a download that wrote over the old file without
    // truncating it would leave a tail and fail the last check.
    ASSERT_TRUE(platform::writeFile(*first, "a longer file left by an earlier download"));
    auto second = downloadPackage(Context::background(), remote, pkg);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(platform::readFile(*second).value_or(""), body);
}

TEST_F(PackageDownload, DigestThatIsNoSha256MakesNoRequest) {
    // One digit short, one too many, the right length but with a "g" that is no hex digit, and
    // empty.
    for (std::string digest : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        auto r = downloadPackage(Context::background(), remote, CatalogPkg{.ID = 1, .SHA256 = digest});
        ASSERT_FALSE(r) << digest;
        EXPECT_EQ(r.error().text(), integrityFailed) << digest;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(platform::isDirectory(platform::joinPath(dataDir(), "pkgs"))) << "no folder, no file";
}

TEST_F(PackageDownload, ServerErrorsAndCutTransfersFail) {
    server.answer("/api/package.php", {.status = 404, .body = R"({"ok":false})"});
    const CatalogPkg pkg{.ID = 5, .Type = "zip", .SHA256 = digestOf("x")};
    auto refused = downloadPackage(Context::background(), remote, pkg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "הורדת החבילה נכשלה (404)");
    // packageFileName gives the name the download would have used, so the check looks in the right
    // place.
    EXPECT_FALSE(platform::fileSize(inPackages(packageFileName(pkg)))) << "a refused download makes no file";

    test::RawCapture cut(std::string(1000, 'z'), 200, 24);
    remote.cfg = Config{.ServerURL = cut.url(), .MachineID = "m", .MachineToken = "t"};
    auto broken = downloadPackage(Context::background(), remote, pkg);
    ASSERT_FALSE(broken);
    // Cut-off bytes would not match the digest either, but the caller must be able to tell a
    // broken transfer from a complete package with the wrong content.
    EXPECT_NE(broken.error().text(), integrityFailed) << "the transfer's own error";
}

} // namespace
} // namespace velkor
