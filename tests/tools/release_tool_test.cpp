#include "tools/release/release_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <sstream>

#include "platform/fs.h"
#include "platform/posix/release_key_pem.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"
#include "tools/release/release_keys.h"
#include "wire/release_signature_text.h"

namespace velkor::release {
namespace {

namespace fixtures = test::release;

struct ToolRun {
    int exitCode;
    std::string out;
};

ToolRun run(std::vector<std::string> args) {
    std::ostringstream out;
    const int exitCode = releaseToolMain(args, out);
    return {exitCode, out.str()};
}

unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ReleaseTool, KeygenSignVerify) {
    test::TempDir dir;
    const auto key = dir.file("release.pem");
    const auto file = dir.file("VelkorDrivers.exe");
    ASSERT_TRUE(platform::writeFile(file, std::string(3 << 20, 'x') + "an agent build"));
    ASSERT_EQ(run({"keygen", "--out", key}).exitCode, 0);
    EXPECT_EQ(modeOf(key), 0600u);
    ASSERT_TRUE(platform::fileSize(dir.file("release.pub.pem")));

    const ToolRun signature = run({"sign", file, "--key", key});
    ASSERT_EQ(signature.exitCode, 0);
    EXPECT_EQ(signature.out.size(), 89u);
    ASSERT_TRUE(platform::writeFile(file + ".sig", signature.out));
    EXPECT_EQ(run({"verify", file, file + ".sig", "--key", dir.file("release.pub.pem")}).exitCode, 0);

    // What the agent holds: the public key's point, the raw signature.
    const auto point = platform::releaseKeyFromPem(platform::readFile(dir.file("release.pub.pem")).value_or(""));
    ASSERT_TRUE(point);
    const auto raw = parseReleaseSignature(signature.out);
    ASSERT_TRUE(raw);
    const auto digest = platform::sha256(platform::readFile(file).value_or(""));
    EXPECT_TRUE(platform::verifyReleaseSignature(*point, digest, *raw));
}

// The tool and OpenSSL's command line agree both ways on the build's fixtures.
TEST(ReleaseTool, AgreesWithOpenSslsSignatures) {
    test::TempDir dir;
    const auto file = dir.file("file");
    ASSERT_TRUE(platform::writeFile(file, fixtures::signedFile));
    ASSERT_TRUE(platform::writeFile(dir.file("a.pub.pem"), fixtures::pem_a));
    ASSERT_TRUE(platform::writeFile(dir.file("a.pem"), fixtures::pem_private_a));
    ASSERT_TRUE(platform::writeFile(file + ".sig", releaseSignatureFile(fixtures::fromHex(fixtures::signature_a))));
    EXPECT_EQ(run({"verify", file, file + ".sig", "--key", dir.file("a.pub.pem")}).exitCode, 0);

    const auto signature = signDigest(fixtures::pem_private_a, platform::sha256(fixtures::signedFile));
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(platform::verifyReleaseSignature(fixtures::keyFromHex(fixtures::key_a),
                                                 platform::sha256(fixtures::signedFile), *signature));
}

// In args, "DIR/" stands for the case's folder, which holds KEY.pem and
// KEY.pub.pem (a key pair), OTHER.pub.pem (another key), FILE with its signature
// FILE.sig by KEY, the private and public halves of keys that must be refused
// (P384, RSA, EXPLICIT: P-256 given by its parameters), GARBAGE and BIG (64 KiB of
// base64 digits).
TEST(ReleaseTool, Refusals) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"no command", {}, 2},
        {"an unknown command", {"publish", "DIR/FILE"}, 2},
        {"an unknown switch", {"sign", "DIR/FILE", "--key", "DIR/KEY.pem", "--force"}, 2},
        {"keygen without --out", {"keygen"}, 2},
        {"keygen with a file", {"keygen", "DIR/NEW.pem", "--out", "DIR/NEW2.pem"}, 2},
        {"keygen over a private key", {"keygen", "--out", "DIR/KEY.pem"}, 2},
        {"keygen over a public key", {"keygen", "--out", "DIR/OTHER.pem"}, 2},
        {"keygen into a missing folder", {"keygen", "--out", "DIR/missing/NEW.pem"}, 1},
        {"sign without --key", {"sign", "DIR/FILE"}, 2},
        {"sign without a file", {"sign", "--key", "DIR/KEY.pem"}, 2},
        {"sign two files", {"sign", "DIR/FILE", "DIR/FILE.sig", "--key", "DIR/KEY.pem"}, 2},
        {"sign with a public key", {"sign", "DIR/FILE", "--key", "DIR/KEY.pub.pem"}, 2},
        {"sign with garbage for a key", {"sign", "DIR/FILE", "--key", "DIR/GARBAGE"}, 2},
        {"sign with a P-384 key", {"sign", "DIR/FILE", "--key", "DIR/P384.pem"}, 2},
        {"sign with an RSA key", {"sign", "DIR/FILE", "--key", "DIR/RSA.pem"}, 2},
        {"sign with P-256 given by explicit parameters", {"sign", "DIR/FILE", "--key", "DIR/EXPLICIT.pem"}, 2},
        {"sign with a missing key", {"sign", "DIR/FILE", "--key", "DIR/missing.pem"}, 1},
        {"sign a missing file", {"sign", "DIR/missing", "--key", "DIR/KEY.pem"}, 1},
        {"verify without a signature", {"verify", "DIR/FILE", "--key", "DIR/KEY.pub.pem"}, 2},
        {"verify with another key", {"verify", "DIR/FILE", "DIR/FILE.sig", "--key", "DIR/OTHER.pub.pem"}, 1},
        {"verify another file", {"verify", "DIR/GARBAGE", "DIR/FILE.sig", "--key", "DIR/KEY.pub.pem"}, 1},
        {"verify garbage as the signature", {"verify", "DIR/FILE", "DIR/GARBAGE", "--key", "DIR/KEY.pub.pem"}, 1},
        {"verify a missing signature", {"verify", "DIR/FILE", "DIR/missing.sig", "--key", "DIR/KEY.pub.pem"}, 1},
        {"verify a signature file far too large", {"verify", "DIR/FILE", "DIR/BIG", "--key", "DIR/KEY.pub.pem"}, 1},
        {"sign with a key file far too large", {"sign", "DIR/FILE", "--key", "DIR/BIG"}, 2},
        {"verify with the private key", {"verify", "DIR/FILE", "DIR/FILE.sig", "--key", "DIR/KEY.pem"}, 2},
        {"verify with a P-384 key", {"verify", "DIR/FILE", "DIR/FILE.sig", "--key", "DIR/P384.pub.pem"}, 2},
        {"verify with an RSA key", {"verify", "DIR/FILE", "DIR/FILE.sig", "--key", "DIR/RSA.pub.pem"}, 2},
    };
    const auto pair = generateKeyPair();
    const auto other = generateKeyPair();
    ASSERT_TRUE(pair && other);
    const auto fileSignature = signDigest(pair->privatePem, platform::sha256("an agent build"));
    ASSERT_TRUE(fileSignature);
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::pair<const char*, std::string> files[] = {
            {"KEY.pem", pair->privatePem},           {"KEY.pub.pem", pair->publicPem},
            {"OTHER.pub.pem", other->publicPem},     {"FILE", "an agent build"},
            {"FILE.sig", releaseSignatureFile(*fileSignature)}, {"P384.pub.pem", std::string(fixtures::pem_p384)},
            {"RSA.pub.pem", std::string(fixtures::pem_rsa)}, {"GARBAGE", "not a key, not a signature"},
            {"BIG", std::string(64 * 1024, 'A')},
            {"P384.pem", std::string(fixtures::pem_private_p384)}, {"RSA.pem", std::string(fixtures::pem_private_rsa)},
            {"EXPLICIT.pem", std::string(fixtures::pem_private_explicit)},
        };
        for (const auto& [name, bytes] : files) ASSERT_TRUE(platform::writeFile(dir.file(name), bytes));
        auto args = c.args;
        for (auto& arg : args) {
            if (arg.starts_with("DIR/")) arg = dir.file(arg.substr(4));
        }
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(platform::readFile(dir.file(name)).value_or(""), bytes) << c.name << ": " << name << " changed";
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), static_cast<std::ptrdiff_t>(std::size(files))) << c.name << ": a file was left";
    }
}

TEST(ReleaseTool, HelpGoesToStandardOutput) {
    for (const char* help : {"--help", "-h"}) {
        const ToolRun result = run({help});
        EXPECT_EQ(result.exitCode, 0) << help;
        EXPECT_NE(result.out.find("velkor-release sign FILE --key KEY.pem"), std::string::npos) << help;
    }
}

} // namespace
} // namespace velkor::release
