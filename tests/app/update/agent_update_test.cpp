// The whole taking of an offered version, in process, against a fake server: a
// file that fails its self-test is refused with nothing changed, and (natively,
// where OpenSSL's command line signs a runnable file with the fixtures' key) a
// good one is swapped in and registered.

#include "app/update/agent_update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/update/staging.h"
#include "app/update/trial.h"
#include "base/base64.h"
#include "base/text.h"
#include "common/product.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_server.h"
#include "support/fake_tools.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fixtures = test::release;

const std::string fileUrl = "/api/agent/1.0.2";

// Each test gets its own data folder, installation folder and server, so what is found afterwards
// was left by takeUpdate. The server stands before remote because remote is built from its URL.
class TakeUpdate : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::TempDir installDir;
    test::FakeServer server;
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m", .MachineToken = "t"}};
    const UpdateTarget target{.installed = installDir.file("VelkorDrivers.exe"), .runningVersion = "1.0.1",
                              .key = fixtures::keyFromHex(fixtures::key_a)};
    // Plain text is enough, as the tests do not run the installed file; the bytes just show
    // whether it was replaced.
    const std::string oldBytes = "version 1.0.1";

    void SetUp() override {
        ASSERT_TRUE(platform::writeFile(target.installed, oldBytes));
#ifndef _WIN32
        std::filesystem::permissions(target.installed, std::filesystem::perms::owner_all); // as an installed program is
#endif
    }

    // Serves the bytes and returns an offer whose size and hash are computed from them, so these
    // two agree and a test varies just the signature, the content or the version. rawSignature is
    // r and s joined, not DER.
    AgentUpdate serve(const std::string& bytes, const std::string& rawSignature) {
        server.answer(fileUrl, {.body = bytes, .contentType = "application/octet-stream"});
        return {.Version = "1.0.2", .Size = static_cast<std::int64_t>(bytes.size()),
                .Sha256 = platform::toHex(platform::sha256(bytes)), .Signature = base64Encode(rawSignature), .Url = fileUrl};
    }
};

TEST_F(TakeUpdate, AFileThatFailsItsSelfTestChangesNothing) {
    // The signature belongs to this file and to the target's key, so the offer gets as far as the
    // self-test, which the file cannot pass.
    const auto offer = serve(std::string(fixtures::signedFile), fixtures::fromHex(fixtures::signature_a));
    auto taken = takeUpdate(Context::background(), remote, offer, target);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().text().starts_with("בדיקת הגרסה החדשה")) << taken.error().text();
    EXPECT_EQ(platform::readFile(target.installed).value_or(""), oldBytes);
    // The old program is not set aside before the self-test has passed.
    EXPECT_FALSE(platform::fileSize(target.installed + ".previous"));
    EXPECT_EQ(platform::detail::folderEntries(stagingDir()), std::vector<std::string>{"refused.json"})
        << "the staged file is gone, the refusal kept for the next report";
    const auto refusal = loadRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Version, "1.0.2");
    EXPECT_EQ(refusal->Reason, "self-test failed");
    // Still false, which marks the refusal as one the server has yet to hear about.
    EXPECT_FALSE(refusal->Reported);
}

// An offer that names no dotted version names none the server could have
// offered: refused, with nothing kept to tell.
TEST_F(TakeUpdate, AnOfferWithoutAVersionLeavesNoRefusalToReport) {
    auto offer = serve(std::string(fixtures::signedFile), fixtures::fromHex(fixtures::signature_a));
    // Everything but the version stays valid, so the version alone causes the refusal. The cases
    // are an empty text, a suffix, a trailing newline and a leading zero.
    for (const char* version : {"", "1.0.2-beta", "1.0.2\n", "01.0.2"}) {
        SCOPED_TRACE(version);
        offer.Version = version;
        ASSERT_FALSE(takeUpdate(Context::background(), remote, offer, target));
        EXPECT_FALSE(loadRefusal());
    }
}

#ifndef _WIN32
// r and s of a DER ECDSA signature, each as 32 big-endian bytes.
std::string rawFromDer(const std::string& der) {
    std::string raw;
    std::size_t at = 2; // SEQUENCE and its length (a P-256 signature is short)
    for (int i = 0; i < 2; ++i) {
        // at points to the tag of an integer, at + 1 to its length and at + 2 to its bytes. The
        // checked at() throws on an empty or cut-off signature instead of reading past its end.
        const auto length = static_cast<unsigned char>(der.at(at + 1));
        std::string n = der.substr(at + 2, length);
        while (n.size() > 32 && n.front() == '\0') n.erase(0, 1);
        // DER integers vary in length. One with its top bit set has 33 bytes, the first a zero
        // that the loop above drops; a small one of 31 bytes gets a zero in front. Both end up as
        // 32.
        raw += std::string(32 - n.size(), '\0') + n;
        // Moves past tag, length and bytes: after a 33-byte r, at goes from 2 to 37, where s
        // begins.
        at += 2 + length;
    }
    return raw;
}

TEST_F(TakeUpdate, ASignedFileThatPassesIsSwappedInAndRegistered) {
    test::FakeTools tools;
    tools.install("reg");
    tools.install("schtasks");
    // The new version has to be a file that can really run, so the fake tool's own bytes are
    // offered as the update.
    const auto bytes = platform::readFile(test::fakeToolPath());
    ASSERT_TRUE(bytes);
    test::TempDir work;
    ASSERT_TRUE(platform::writeFile(work.file("key.pem"), fixtures::pem_private_a));
    ASSERT_TRUE(platform::writeFile(work.file("file"), *bytes));
    // Signed during the test because those bytes differ from build to build, so no fixed signature
    // could match. OpenSSL writes DER, hence rawFromDer.
    const auto signedIt = test::runToEnd({.program = "/usr/bin/openssl",
                                          .args = {"dgst", "-sha256", "-sign", work.file("key.pem"), "-out",
                                                   work.file("sig.der"), work.file("file")}});
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.output;
    const auto offer = serve(*bytes, rawFromDer(platform::readFile(work.file("sig.der")).value_or("")));
    // The fake tool answers the self-test under the staged file's name.
    test::ScopedEnv version("FAKE_VELKORDRIVERS_" + toUpper(offer.Sha256) + "_OUTPUT", "1.0.2\n");

    auto taken = takeUpdate(Context::background(), remote, offer, target);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(platform::readFile(target.installed).value_or(""), *bytes);
    // The old program is kept beside the new one; the guard task checked below runs this very
    // file.
    EXPECT_EQ(platform::readFile(target.installed + ".previous").value_or(""), oldBytes);
    EXPECT_EQ(platform::detail::folderEntries(stagingDir()), std::vector<std::string>{"trial.json"}) << "the staged file is gone";
    const auto trial = loadTrial();
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->Version, "1.0.2");
    EXPECT_EQ(trial->PreviousVersion, "1.0.1");
    EXPECT_EQ(trial->Started, 0);
    const auto calls = tools.calls();
    // An ASSERT, since the lines below index into calls.
    ASSERT_EQ(calls.size(), 3u);
    // The staged file is named after its hash and, being the fake tool, records its own call. The
    // self-test comes before the guard task is created and before anything is swapped.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"velkordrivers-" + offer.Sha256, "--self-test"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"schtasks", "/Create", "/F", "/TN", "VelkorDrivers Guard", "/SC", "HOURLY",
                                                  "/RU", "SYSTEM", "/RL", "HIGHEST", "/TR",
                                                  "\"" + target.installed + ".previous\" --guard"}))
        << "the guard is there before the swap";
    // The version shown in Windows' list of programs is updated last, after the guard has been
    // registered.
    EXPECT_EQ(calls[2], (std::vector<std::string>{"reg", "add", std::string(uninstallKey), "/v", "DisplayVersion", "/t",
                                                  "REG_SZ", "/d", "1.0.2", "/f"}));

    // Not again while it is on trial, whatever is offered.
    auto again = takeUpdate(Context::background(), remote, offer, {.installed = target.installed, .runningVersion = "1.0.2",
                                                                   .key = target.key});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "גרסה 1.0.2 עדיין בניסיון");
    // Unlike an offer without a proper version, this one leaves a refusal that can be reported.
    ASSERT_TRUE(loadRefusal());
    EXPECT_EQ(loadRefusal()->Reason, "another version on trial");
}
#endif

} // namespace
} // namespace velkor
