// The real VelkorDrivers-Setup.exe, personalised with a trailer and run as a
// process: what it installs, which tools it calls and how it exits.

#include <gtest/gtest.h>


#include "platform/fs.h"
#include "platform/process.h"
#include "platform/remove_tree.h"
#include "setup/machine.h"
#include "setup/trailer.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

// Wine resets ProgramFiles in every process, so the setup installs into the
// prefix's own C:\Program Files; ProgramData, TMP and PATH point into the test.
class SetupProcess : public testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv programData{"ProgramData", root.file("ProgramData").c_str()};
    test::ScopedEnv tmp{"TMP", root.file("Temp").c_str()};
    test::FakeTools tools;
    std::string built = platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers-Setup.exe");
    std::string setup = root.file("VelkorDrivers-Setup.exe");
    std::string exe = R"(C:\Program Files\Velkor Drivers\VelkorDrivers.exe)";
    std::string data = platform::joinPath(root.file("ProgramData"), "VelkorDrivers");

    void SetUp() override {
        for (const char* tool : {"taskkill", "icacls", "schtasks"}) tools.install(tool);
        tools.installFile("powershell.exe");
        ASSERT_TRUE(platform::createDirectories(root.file("Temp")));
        test::copyFile(built, setup);
    }

    std::int64_t runSetup(std::vector<std::string> args) {
        return test::runToEnd(platform::ChildSpec{.program = setup, .args = std::move(args)}).exitCode;
    }

    [[nodiscard]] std::string config() const {
        return platform::readFile(platform::joinPath(data, "config.json")).value_or("<missing>");
    }
};

TEST_F(SetupProcess, QuietInstallWithTrailer) {
    ASSERT_TRUE(appendTrailer(setup, "https://support.example/api//", "0123456789abcdef0123456789abcdef"));
    ASSERT_EQ(runSetup({"/S"}), 0);

    const auto payload = platform::readFile(platform::joinPath(test::dirName(test::selfPath()), "VelkorDrivers.exe"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(platform::readFile(exe).value_or(""), *payload) << "the installed program is the payload, byte for byte";
    EXPECT_EQ(config(), "{\n"
                        "  \"enrollKey\": \"0123456789abcdef0123456789abcdef\",\n"
                        "  \"machineToken\": \"\",\n"
                        "  \"serverUrl\": \"https://support.example/api\"\n"
                        "}");
    const auto script = platform::joinPath(root.file("Temp"), "VelkorDriversSetup.ps1");
    const auto want = test::installCalls({.data = data, .script = script, .exe = exe}, payload->size() / 1024, true);
    EXPECT_EQ(tools.calls(), want);
    EXPECT_FALSE(platform::fileSize(script).has_value()) << "the script file is deleted";
}

TEST_F(SetupProcess, QuietSwitchOnlyAsTheExactFirstArgument) {
    // "--quiet" works like "/S"; "/s" or a later "/S" means interactive, and with no
    // display under Wine the question gets no Yes: nothing is installed.
    ASSERT_EQ(runSetup({"--quiet", "ignored"}), 0);
    EXPECT_EQ(config(), "{}") << "no trailer: no server settings";
    EXPECT_EQ(tools.calls().size(), 8u) << "taskkill, six icacls, powershell: no task without a server";

    ASSERT_TRUE(platform::removeTree(data));
    ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), ""));
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/s"}, {"-quiet"}, {"--other", "/S"}}) {
        EXPECT_EQ(runSetup(args), 0);
        EXPECT_TRUE(tools.calls().empty()) << "interactive mode without a Yes changes nothing";
        EXPECT_EQ(config(), "<missing>");
    }
}

TEST_F(SetupProcess, FailedRegistrationExits1WithoutTask) {
    ASSERT_TRUE(appendTrailer(setup, "https://s", "k"));
    test::ScopedEnv out("FAKE_POWERSHELL_OUTPUT", "Access denied");
    test::ScopedEnv code("FAKE_POWERSHELL_EXIT", "1");
    EXPECT_EQ(runSetup({"/S"}), 1);
    for (const auto& call : tools.calls()) EXPECT_NE(call[0], "schtasks");
    EXPECT_FALSE(platform::fileSize(platform::joinPath(root.file("Temp"), "VelkorDriversSetup.ps1")).has_value());
}

} // namespace
} // namespace velkor
