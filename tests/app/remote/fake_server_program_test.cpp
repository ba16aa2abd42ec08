// The fake support server as the program end-to-end tests start.

#include <gtest/gtest.h>

#include "app/remote/operations.h"
#include "app/remote/remote.h"
#include "support/server_program.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

TEST(FakeServerProgram, ServesTheProtocolAndLogsEveryRequestBeforeAnswering) {
    test::TempDir dir;
    test::ScopedEnv programData("ProgramData", dir.path().c_str());
    // refuse takes paths separated by commas; a call to one of them fails with "refused: " and the
    // path as its text.
    const test::ServerProgram server({.refuse = "/api/jobs.php,/api/report.php", .enrollKey = "issued"});
    ASSERT_FALSE(server.url().empty());

    // Starts with neither key nor token, so ensureEnrolled has to get the key from bootstrap.php
    // first and then trade it for a token at enroll.php.
    Remote remote{.cfg = {.ServerURL = server.url(), .MachineID = "m"}};
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    EXPECT_EQ(remote.cfg.EnrollKey, "issued");
    EXPECT_EQ(remote.cfg.MachineToken, "token-1");
    for (const char* path : {"/api/jobs.php", "/api/report.php"}) {
        auto refused = remote.call(Context::background(), "GET", path, std::nullopt, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), std::string("refused: ") + path);
    }

    // Complete as soon as the answers are in: no waiting for the log.
    const auto lines = server.log();
    // One line per request: bootstrap, enroll and the two refused calls, which are logged as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
    EXPECT_NE(lines.find(R"("method":"GET","target":"/api/bootstrap.php")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("target":"/api/enroll.php")"), std::string::npos) << lines;
    // The request body is logged as a string inside the JSON line, hence the escaped quotes;
    // "(set)" stands where the key was.
    EXPECT_NE(lines.find(R"({\"enrollKey\":\"(set)\",)"), std::string::npos) << "the key is not logged: " << lines;
    EXPECT_EQ(lines.find("issued"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("token-1"), std::string::npos) << lines;
}

TEST(FakeServerProgram, ServesThePackageFilesItWasGiven) {
    test::TempDir dir;
    test::ScopedEnv programData("ProgramData", dir.path().c_str());
    // A JSON object from package id to file content; an id that is not in it, such as 501 below,
    // is answered with 404.
    const test::ServerProgram server({.packages = R"({"502":"a driver's installer"})"});
    Remote remote{.cfg = {.ServerURL = server.url(), .MachineID = "m"}};
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    // The sink appends, since the content may arrive in several chunks, and returns an empty
    // Result to report success.
    const auto fetch = [&remote](std::int64_t id, std::string& into) {
        return fetchPackage(Context::background(), remote, id, [&into](std::string_view chunk) -> Result<void> {
            into += chunk;
            return {};
        });
    };
    std::string file;
    ASSERT_TRUE(fetch(502, file));
    EXPECT_EQ(file, "a driver's installer");
    std::string none;
    const auto missing = fetch(501, none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "הורדת החבילה נכשלה (404)");
    // The sink must not be handed the body of an error answer, or a caller that writes chunks to a
    // file would store it as package bytes.
    EXPECT_EQ(none, "");
}

} // namespace
} // namespace velkor
