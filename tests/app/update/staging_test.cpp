// The download of an offered agent version against a fake server on 127.0.0.1,
// signed with the build's throw-away release keys: each way an offer or its file
// can be wrong is refused, the file is gone afterwards and nothing else changed.

#include "app/update/staging.h"
#include "app/update/refusal.h"

#include <gtest/gtest.h>

#include "app/remote/operations.h"
#include "app/update/offer.h"
#include "base/base64.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/fake_server.h"
#include "support/release_fixtures.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

namespace fixtures = test::release;

constexpr std::string_view running = "1.0.1";
const std::string fileUrl = "/api/agent/1.0.2";

AgentUpdate offerOf(std::string_view bytes) {
    return {.Version = "1.0.2",
            .Size = static_cast<std::int64_t>(bytes.size()),
            .Sha256 = platform::toHex(platform::sha256(bytes)),
            .Signature = base64Encode(fixtures::fromHex(fixtures::signature_a)),
            .Url = fileUrl};
}

class Staging : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeServer server;
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m", .MachineToken = "t"}};
    const platform::ReleaseKey key = fixtures::keyFromHex(fixtures::key_a);
    const std::string file{fixtures::signedFile};

    [[nodiscard]] std::vector<std::string> staged() const { return platform::detail::folderEntries(stagingDir()); }
};

TEST_F(Staging, TheSignedFileIsStagedByItsDigest) {
    server.answer(fileUrl, {.body = file, .contentType = "application/octet-stream"});
    // Left by a download cut short: written anew, never taken for the file.
    const auto offer = offerOf(file);
    ASSERT_TRUE(platform::createDirectories(stagingDir()));
    const auto path = platform::joinPath(stagingDir(), "VelkorDrivers-" + offer.Sha256 + ".exe");
    ASSERT_TRUE(platform::writeFile(path, file.substr(0, 5)));
    auto result = stageUpdate(Context::background(), remote, offer, running, key);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, path);
    EXPECT_EQ(platform::readFile(path).value_or(""), file);
    const auto requests = server.requestsTo(fileUrl);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Machine-Token"), "t");
}

TEST_F(Staging, RefusalsLeaveNoFile) {
    std::string damaged = file;
    damaged[3] = static_cast<char>(damaged[3] ^ 0x20);
    const auto withSignature = [&](std::string signature) {
        auto offer = offerOf(file);
        offer.Signature = std::move(signature);
        return offer;
    };
    const auto withVersion = [&](std::string version) {
        auto offer = offerOf(file);
        offer.Version = std::move(version);
        return offer;
    };
    auto otherDigest = offerOf(file);
    otherDigest.Sha256 = platform::toHex(platform::sha256("another file"));
    const struct {
        const char* name;
        AgentUpdate offer;
        test::CannedReply reply;
        bool fetched;       // the file was asked for
        const char* reason; // the start of the error
        const char* refusal; // what the report tells the server
    } cases[] = {
        {"a wrong digest", otherDigest, {.body = file}, true, "update sha256 differs", "wrong sha256"},
        {"a damaged file", offerOf(file), {.body = damaged}, true, "update sha256 differs", "wrong sha256"},
        {"a signature by another key", withSignature(base64Encode(fixtures::fromHex(fixtures::signature_b))), {.body = file},
         true, "update signature", "bad release signature"},
        {"no signature", withSignature(""), {.body = file}, false, "update signature", "offer malformed"},
        {"an equal version", withVersion("1.0.1"), {.body = file}, false, "update version 1.0.1 is not higher", "version not higher"},
        {"a lower version", withVersion("1.0.0"), {.body = file}, false, "update version 1.0.0 is not higher", "version not higher"},
        {"no version", withVersion("1.0.2-beta"), {.body = file}, false, "update version", "offer malformed"},
        {"a download cut short", offerOf(file), {.body = file.substr(0, file.size() - 1)}, true, "update size", "wrong size"},
        {"more than offered", offerOf(file), {.body = file + "x"}, true, "update larger than the offered", "download failed"},
        {"not offered after all", offerOf(file), {.status = 404, .body = "{}"}, true, "הורדת העדכון נכשלה (404)", "download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.requestsTo(fileUrl).size();
        auto reply = c.reply;
        reply.contentType = "application/octet-stream";
        server.answer(fileUrl, reply);
        auto result = stageUpdate(Context::background(), remote, c.offer, running, key);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with(c.reason)) << result.error().text();
        EXPECT_EQ(refusalReason(result.error()), c.refusal);
        EXPECT_EQ(server.requestsTo(fileUrl).size() - before, c.fetched ? 1u : 0u);
        EXPECT_EQ(staged(), std::vector<std::string>{});
    }
}

TEST_F(Staging, TheJobsAnswerCarriesTheOffer) {
    server.answer("/api/jobs.php", {.body = R"({"ok":true,"jobs":[],"update":{"version":"1.0.2","size":35,)"
                                            R"("sha256":"ab","signature":"c2ln","url":"/api/agent/1.0.2","later":1}})"});
    std::vector<Job> jobs;
    std::optional<AgentUpdate> update;
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs, &update));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->Version, "1.0.2");
    EXPECT_EQ(update->Size, 35);
    EXPECT_EQ(update->Sha256, "ab");
    EXPECT_EQ(update->Signature, "c2ln");
    EXPECT_EQ(update->Url, "/api/agent/1.0.2");

    server.answer("/api/jobs.php", {.body = R"({"ok":true,"jobs":[]})"});
    ASSERT_TRUE(fetchJobs(Context::background(), remote, jobs, &update));
    EXPECT_FALSE(update) << "none offered";

    server.answer("/api/jobs.php", {.body = R"({"ok":true,"jobs":[],"update":{"version":"1.0.2","size":"35"}})"});
    EXPECT_FALSE(fetchJobs(Context::background(), remote, jobs, &update));
    EXPECT_FALSE(update) << "an answer that did not read offers nothing";
}

// The test program is not Authenticode-signed (nor is anything natively): the
// release signature is then the whole check. A running executable that cannot be
// read is no reason to take a file unchecked.
TEST(StagedSigner, AnUnsignedRunningExecutableAsksForNoSigner) {
    test::TempDir dir;
    const std::string file{fixtures::signedFile};
    const auto path = dir.file("VelkorDrivers-staged.exe");
    ASSERT_TRUE(platform::writeFile(path, file));
    const auto key = fixtures::keyFromHex(fixtures::key_a);
    const auto accepted = verifyStaged(path, offerOf(file), key, test::selfPath());
    EXPECT_TRUE(accepted) << accepted.error().text();
    const auto refused = verifyStaged(path, offerOf(file), key, dir.file("missing.exe"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("running executable's signer")) << refused.error().text();
}

TEST(UpdateOffer, MembersHeldToTheirForms) {
    const std::string file{fixtures::signedFile};
    const auto good = offerOf(file);
    const struct {
        const char* name;
        void (*change)(AgentUpdate&);
        const char* reason; // empty: accepted
    } cases[] = {
        {"as offered", [](AgentUpdate&) {}, ""},
        {"a query in the url", [](AgentUpdate& o) { o.Url = "/api/agent.php?version=1.0.2"; }, ""},
        {"a size of zero", [](AgentUpdate& o) { o.Size = 0; }, "update size 0"},
        {"a size past the bound", [](AgentUpdate& o) { o.Size = maxAgentFileSize + 1; }, "update size"},
        {"an upper-case digest", [](AgentUpdate& o) { o.Sha256 = "A" + o.Sha256.substr(1); }, "update sha256"},
        {"a short digest", [](AgentUpdate& o) { o.Sha256.pop_back(); }, "update sha256"},
        {"a signature line with its newline kept", [](AgentUpdate& o) { o.Signature += "\n"; }, ""},
        {"a short signature", [](AgentUpdate& o) { o.Signature = base64Encode(std::string(63, 'x')); }, "update signature"},
        {"another host", [](AgentUpdate& o) { o.Url = "//evil.example/agent.exe"; }, "update url"},
        {"a whole URL", [](AgentUpdate& o) { o.Url = "https://evil.example/agent.exe"; }, "update url"},
        {"up and out", [](AgentUpdate& o) { o.Url = "/api/../../etc/passwd"; }, "update url"},
        {"a backslash", [](AgentUpdate& o) { o.Url = "/api\\agent"; }, "update url"},
        {"a space", [](AgentUpdate& o) { o.Url = "/api/agent 1"; }, "update url"},
        {"a line break", [](AgentUpdate& o) { o.Url = "/api/agent\r\nX-Evil: 1"; }, "update url"},
        {"a very long url", [](AgentUpdate& o) { o.Url = "/" + std::string(1001, 'a'); }, "update url"},
        {"no url", [](AgentUpdate& o) { o.Url = ""; }, "update url"},
    };
    for (const auto& c : cases) {
        auto offer = good;
        c.change(offer);
        const auto checked = checkOffer(offer, running);
        if (*c.reason == '\0') {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_TRUE(checked.error().text().starts_with(c.reason)) << c.name << ": " << checked.error().text();
        }
    }
}

} // namespace
} // namespace velkor
