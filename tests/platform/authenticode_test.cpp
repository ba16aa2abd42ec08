// The Authenticode signer of a file. Under Wine: the build's own signed
// VelkorDrivers.exe and copies of it (unsigned, signed by a second throw-away
// certificate, changed after signing). Natively nothing is signed.

#include "platform/authenticode.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

#ifdef _WIN32

// The other programs are looked up beside the running test executable, so the build must put them
// in the same folder.
std::string builtProgram(std::string_view file) { return platform::joinPath(test::dirName(test::selfPath()), file); }

TEST(Authenticode, TheSignerOfEachBuiltProgram) {
    const struct {
        const char* file;
        const char* thumbprint; // empty: no signature
        const char* subject;
    } cases[] = {
        {"VelkorDrivers.exe", VELKOR_SIGNING_THUMBPRINT, VELKOR_SIGNING_SUBJECT},
        {"VelkorDrivers-other-signer.exe", VELKOR_OTHER_SIGNING_THUMBPRINT,
         "CN=Velkor Drivers Other Signing, O=Velkor Test Maker"},
        {"VelkorDrivers-unsigned.exe", "", ""},
        {"fake_tool.exe", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto signer = platform::authenticodeSigner(builtProgram(c.file));
        ASSERT_TRUE(signer) << signer.error().text();
        // The result has two levels: an error or a success, and within a success a signer or none.
        // An unsigned file is a success with no signer, so the loop must move on before the lines
        // below read one.
        if (*c.thumbprint == '\0') {
            EXPECT_FALSE(*signer) << (*signer)->Subject;
            continue;
        }
        ASSERT_TRUE(*signer);
        EXPECT_EQ((*signer)->Thumbprint, c.thumbprint);
        EXPECT_EQ((*signer)->Subject, c.subject);
    }
    // With equal thumbprints the first two rows would not show that two signers are told apart.
    EXPECT_NE(std::string_view(VELKOR_SIGNING_THUMBPRINT), VELKOR_OTHER_SIGNING_THUMBPRINT);
}

// A certificate renewed with the same key is another certificate of the same key.
TEST(Authenticode, TheKeyOutlivesTheCertificate) {
#if VELKOR_RENEWED_SIGNER
    const auto built = platform::authenticodeSigner(builtProgram("VelkorDrivers.exe"));
    const auto renewed = platform::authenticodeSigner(builtProgram("VelkorDrivers-renewed-signer.exe"));
    const auto other = platform::authenticodeSigner(builtProgram("VelkorDrivers-other-signer.exe"));
    // Both levels are checked for all three files, since the comparisons below read through each
    // of them.
    ASSERT_TRUE(built && *built && renewed && *renewed && other && *other);
    EXPECT_NE((*renewed)->Thumbprint, (*built)->Thumbprint);
    // The thumbprint follows the certificate and the digest follows the key, so a renewal changes
    // the first and keeps the second. The other signer's digest differs, which shows that the
    // match is not a constant.
    EXPECT_EQ((*renewed)->KeyDigest, (*built)->KeyDigest);
    EXPECT_EQ((*renewed)->Subject, (*built)->Subject);
    EXPECT_NE((*other)->KeyDigest, (*built)->KeyDigest);
    EXPECT_EQ((*built)->KeyDigest.size(), 64u);
#else
    GTEST_SKIP() << "the build signs with a key on a token: no renewed certificate of it is made";
#endif
}

// CryptQueryObject still reads the certificate from both changed copies; the
// function must not name it.
TEST(Authenticode, ASignatureThatNoLongerHoldsIsAnError) {
    const auto signedBytes = platform::readFile(builtProgram("VelkorDrivers.exe"));
    ASSERT_TRUE(signedBytes);
    auto changedBytes = *signedBytes;
    // XOR with 1 flips the lowest bit, so the byte differs whatever its value was, and the file
    // keeps its length.
    changedBytes[changedBytes.size() / 2] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte changed", changedBytes},
        {"bytes appended after the signature", *signedBytes + std::string(64, 'x')},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.file("changed.exe");
        ASSERT_TRUE(platform::writeFile(path, c.bytes));
        const auto signer = platform::authenticodeSigner(path);
        // A changed file must give an error. As a success with no signer it would look the same as
        // a file that was never signed.
        ASSERT_FALSE(signer) << (*signer ? (*signer)->Subject : "nothing");
        EXPECT_NE(signer.error().text().find("does not verify"), std::string::npos) << signer.error().text();
    }
}

#else

TEST(Authenticode, NothingIsSignedHere) {
    const auto own = platform::authenticodeSigner(test::selfPath());
    // The test program is a file that exists, so the expected answer is a success without a
    // signer.
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_FALSE(*own);
}

#endif

TEST(Authenticode, AMissingFileIsAnError) {
    test::TempDir dir;
    // Compiled on both platforms: a missing file must not pass for an unsigned one, which would be
    // a success.
    EXPECT_FALSE(platform::authenticodeSigner(dir.file("missing.exe")));
}

} // namespace
} // namespace velkor
