// The fake support server as the program end-to-end tests start.

#include <gtest/gtest.h>

#include <thread>

#include "app/remote/remote.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(FakeServerProgram, ServesTheProtocolAndLogsEveryRequest) {
    test::TempDir dir;
    test::ScopedEnv programData("ProgramData", dir.path().c_str());
    const auto urlFile = dir.file("url.txt");
    const auto log = dir.file("requests.jsonl");
    ScopedContext running(Context::background());
    std::jthread server([&] {
        (void)platform::runChild(running, platform::ChildSpec{
            .program = platform::joinPath(test::dirName(test::selfPath()), test::exeName("fake_server")),
            .args = {"--url-file", urlFile, "--log", log, "--enroll-key", "issued"}});
    });
    // Destroyed before the thread is joined, also when an assertion leaves early.
    struct StopServer {
        ScopedContext& running;
        ~StopServer() { running.cancel(); }
    } stopServer{running};
    std::string url;
    for (int i = 0; i < 200 && url.empty(); ++i) {
        url = platform::readFile(urlFile).value_or("");
        if (url.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(url.empty()) << "the program never said where it listens";

    Remote remote{.cfg = {.ServerURL = url, .MachineID = "m"}};
    ASSERT_TRUE(remote.ensureEnrolled(Context::background()));
    EXPECT_EQ(remote.cfg.EnrollKey, "issued");
    EXPECT_EQ(remote.cfg.MachineToken, "token-1");

    std::string lines;
    for (int i = 0; i < 200 && std::count(lines.begin(), lines.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        lines = platform::readFile(log).value_or("");
    }
    EXPECT_NE(lines.find(R"("method":"GET","target":"/api/bootstrap.php")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("target":"/api/enroll.php")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"({\"enrollKey\":\"(set)\",)"), std::string::npos) << "the key is not logged: " << lines;
    EXPECT_EQ(lines.find("issued"), std::string::npos) << lines;
}

} // namespace
} // namespace velkor
