// runPS with the real engine: what PowerShell says about a script that could not
// start reaches the error.

#include <gtest/gtest.h>

#include "app/scripts/engine/script_machine.h"
#include "app/scripts/run_ps.h"
#include "app_files.h"
#include "common/datadir.h"
#include "platform/fs.h"

namespace velkor {
namespace {

using RunPSOnEngine = test::ScriptMachine;

TEST_F(RunPSOnEngine, BindingFailuresReachTheErrorInPowerShellsWords) {
    const struct {
        const char* script;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {"install_wu.ps1", {}, "Cannot process command because of one or more missing mandatory parameters: Id."},
        // A value that looks like a parameter name is read as one.
        {"install_wu.ps1", {"-Id", "-d"},
         "Missing an argument for parameter 'Id'. Specify a parameter of type 'System.String' and try again."},
        {"install_pkg.ps1", {"-Path", "p.exe", "-Type", "exe", "-ArgumentsBase64", "-Verbose"},
         "Missing an argument for parameter 'ArgumentsBase64'. Specify a parameter of type 'System.String' and try again."},
        {"install_pkg.ps1", {"-Path", "p.exe", "-Type", "exe", "-Silent"},
         "A parameter cannot be found that matches parameter name 'Silent'."},
    };
    for (const auto& c : cases) {
        auto result = runPS(Context::background(), c.script, c.args);
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().text(), std::string(c.script) + ": exit status 1 " + c.script + ": " + c.said);
        EXPECT_TRUE(standIns.calls().empty()) << "the script never ran";
    }
}

// The file the engine ran is the shipped text, with exactly one byte-order mark.
TEST_F(RunPSOnEngine, RunsTheShippedTextFromTheDataFolder) {
    ASSERT_TRUE(runPS(Context::background(), "scan_wu.ps1", {}));
    const auto written = platform::readFile(platform::joinPath(platform::joinPath(dataDir(), "ps"), "scan_wu.ps1"));
    EXPECT_EQ(written.value_or(""), *app_files::find("ps/scan_wu.ps1"));
    EXPECT_EQ(standIns.calls().at(0), (std::vector<std::string>{"New-Object", "-ComObject", "Microsoft.Update.Session"}));
}

} // namespace
} // namespace velkor
