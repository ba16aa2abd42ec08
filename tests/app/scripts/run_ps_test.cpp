/*
 * Tests how runPS writes a carried script to the data folder, starts powershell.exe on it and
 * turns output, exit code and error stream into an answer or an error. A fake powershell.exe
 * records its arguments and takes its output, exit code, error text and delay from
 * FAKE_POWERSHELL_ variables, which each test sets before the call. The data folder is a temporary
 * one, named through ProgramData. The last tests look at the carried bytes themselves, without
 * starting anything.
 */
#include "app/scripts/run_ps.h"

#include <gtest/gtest.h>

#include "app_files.h"
#include "base/text.h"
#include "common/datadir.h"
#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The lookup error names the variable in the platform's own style, so the expected text differs
// too.
constexpr const char* notFound = "executable file not found in %PATH%";
#else
constexpr const char* notFound = "executable file not found in $PATH";
#endif

// The order of the members matters: env takes its value from programData, which must exist first
// and outlive it.
class RunPS : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeTools tools;

    void SetUp() override { tools.installFile("powershell.exe"); }
    // Asks dataDir() at the time of the call, when ProgramData already points to the temporary
    // folder.
    static std::string scriptPath(const char* name) { return platform::joinPath(platform::joinPath(dataDir(), "ps"), name); }
};

// The arguments hold a quote, a space and an empty string, the forms that get lost or split when a
// command line is put together carelessly.
TEST_F(RunPS, RunsPowerShellWithTheExactArgumentsAndAFreshScriptFile) {
    test::ScopedEnv out("FAKE_POWERSHELL_OUTPUT", R"({"updates":[],"error":""})");
    auto result = runPS(Context::background(), "scan_wu.ps1", {"-Id", "a \"b\" c", ""});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, R"({"updates":[],"error":""})");
    // The fake records its own name first, without the extension.
    const std::vector<std::string> want = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                           "-File", scriptPath("scan_wu.ps1"), "-Id", "a \"b\" c", ""};
    // The whole log is compared, so a second start of PowerShell would fail the test too.
    EXPECT_EQ(tools.calls(), std::vector<std::vector<std::string>>{want});

    const auto written = platform::readFile(scriptPath("scan_wu.ps1")).value_or("");
    EXPECT_EQ(written, *app_files::find("ps/scan_wu.ps1"));
    // The mark is three bytes long, so substr(3) is the text behind it: one mark must be there and
    // a second must not.
    EXPECT_TRUE(written.starts_with("\xEF\xBB\xBF") && !written.substr(3).starts_with("\xEF\xBB\xBF"));
}

TEST_F(RunPS, ReplacesWhateverLiesAtTheScriptPath) {
    // Left by an older version, or planted: either way it must not be what runs.
    ASSERT_TRUE(platform::createDirectories(platform::joinPath(dataDir(), "ps")));
    // The old file differs in its text and also has two marks, so keeping it, or adding to it,
    // would show in the checks below.
    ASSERT_TRUE(platform::writeFile(scriptPath("scan_devices.ps1"), "\xEF\xBB\xBF\xEF\xBB\xBFWrite-Output 'stale'\n"));
    ASSERT_TRUE(runPS(Context::background(), "scan_devices.ps1", {}));

    const auto written = platform::readFile(scriptPath("scan_devices.ps1")).value_or("");
    EXPECT_EQ(written, *app_files::find("ps/scan_devices.ps1"));
    EXPECT_TRUE(written.starts_with("\xEF\xBB\xBF") && !written.substr(3).starts_with("\xEF\xBB\xBF"));
}

// Text before the first brace is dropped, but nothing after the JSON is: the stray warning goes,
// the final "\r\n" stays. Without a brace the output comes back whole. Exit code 1 with output
// still counts as an answer, since the script reports its own error in the JSON, and empty output
// with exit code 0 is an empty answer, not a failure.
TEST_F(RunPS, OutputStartsAtTheFirstBrace) {
    const struct {
        const char* printed;
        const char* exitCode;
        const char* want;
    } cases[] = {
        {"\xEF\xBB\xBF{\"ok\":true}", "0", "{\"ok\":true}"},
        {"WARNING: stray line\r\n{\"a\":{\"b\":1}}\r\n", "0", "{\"a\":{\"b\":1}}\r\n"},
        {"{\"ok\":true}", "0", "{\"ok\":true}"},
        {"no json at all", "0", "no json at all"},
        {"{\"ok\":false,\"error\":\"x\"}", "1", "{\"ok\":false,\"error\":\"x\"}"},
        {"", "0", ""},
    };
    for (const auto& c : cases) {
        // Both variables are set anew in each round and end with it, so no case sees the values of
        // the one before.
        test::ScopedEnv out("FAKE_POWERSHELL_OUTPUT", c.printed);
        test::ScopedEnv code("FAKE_POWERSHELL_EXIT", c.exitCode);
        auto result = runPS(Context::background(), "scan_devices.ps1", {});
        ASSERT_TRUE(result) << c.printed << ": " << result.error().text();
        EXPECT_EQ(*result, c.want);
    }
}

// With no output, a non-zero exit code becomes the error. The script's name is put in front, while
// cause() keeps the bare status for callers that need it.
TEST_F(RunPS, FailureWithoutOutputNamesTheScriptAndKeepsTheCause) {
    test::ScopedEnv code("FAKE_POWERSHELL_EXIT", "3");
    auto result = runPS(Context::background(), "scan_wu.ps1", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "scan_wu.ps1: exit status 3");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->text(), "exit status 3");
}

// Standard error is not the answer, but a script that failed before it could
// answer (a parameter PowerShell could not bind) says why only there.
TEST_F(RunPS, FailureWithoutOutputCarriesTheStartOfTheErrorStream) {
    // One case for each step of the clean-up: colour sequences are removed, "\r\n" becomes "\n"
    // and white space at the end goes, while the indent of a later line stays. A stream of white
    // space alone adds nothing, not even the separating space. Of 600 characters the first 500 are
    // kept, followed by an ellipsis.
    const std::string longLine(600, 'x');
    const struct {
        std::string errors;
        std::string wantAfterStatus;
    } cases[] = {
        {"\x1B[31;1minstall_pkg.ps1: \x1B[31;1mA parameter cannot be found.\x1B[0m\n", " install_pkg.ps1: A parameter cannot be found."},
        {"C:\\d\\x.ps1 : Missing an argument.\r\n    + CategoryInfo : InvalidArgument\r\n",
         " C:\\d\\x.ps1 : Missing an argument.\n    + CategoryInfo : InvalidArgument"},
        {"  \r\n\t", ""},
        {longLine, " " + std::string(500, 'x') + "…"},
    };
    test::ScopedEnv code("FAKE_POWERSHELL_EXIT", "1");
    for (const auto& c : cases) {
        test::ScopedEnv errors("FAKE_POWERSHELL_STDERR", c.errors.c_str());
        auto result = runPS(Context::background(), "install_pkg.ps1", {});
        ASSERT_FALSE(result) << c.errors;
        EXPECT_EQ(result.error().text(), "install_pkg.ps1: exit status 1" + c.wantAfterStatus);
        // The cause carries the same text as the error, only without the script's name.
        EXPECT_EQ(result.error().cause()->text(), "exit status 1" + c.wantAfterStatus);
    }
}

// The fake would sleep for 120 s and the deadline is 500 ms. The limit of 60 s is far from both,
// so a slow machine passes, but waiting for the script to end does not.
TEST_F(RunPS, ScriptOutlivingItsDeadlineIsTerminatedWithExitStatus1) {
    test::ScopedEnv sleep("FAKE_POWERSHELL_SLEEP_MS", "120000");
    ScopedContext ctx(Context::background(), 500ms);
    const auto started = Clock::now();
    auto result = runPS(ctx, "scan_wu.ps1", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "scan_wu.ps1: exit status 1");
    EXPECT_LT(Clock::now() - started, 60s);
}

// The script is looked up before anything is started: an unknown name gives an error and leaves
// the call log empty.
TEST_F(RunPS, LookupAndStartFailures) {
    auto missing = runPS(Context::background(), "nope.ps1", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open ps/nope.ps1: file does not exist");
    EXPECT_TRUE(tools.calls().empty());

    // An empty folder as the whole PATH hides the fake as well, so this time the script is found
    // and the program is not.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().c_str());
    auto noShell = runPS(Context::background(), "scan_wu.ps1", {});
    ASSERT_FALSE(noShell);
    EXPECT_EQ(noShell.error().text(), std::string("scan_wu.ps1: exec: \"powershell.exe\": ") + notFound);
}

// Adding the mark twice changes nothing the second time, and empty text still gets one.
TEST(ByteOrderMark, ExactlyOne) {
    EXPECT_EQ(withByteOrderMark("x"), "\xEF\xBB\xBFx");
    EXPECT_EQ(withByteOrderMark("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(withByteOrderMark(""), "\xEF\xBB\xBF");
}

TEST(EmbeddedScripts, CarriedWithTheirByteOrderMark) {
    for (const char* name : {"ps/scan_devices.ps1", "ps/scan_wu.ps1"}) {
        const auto bytes = app_files::find(name);
        ASSERT_TRUE(bytes.has_value()) << name;
        EXPECT_TRUE(bytes->starts_with("\xEF\xBB\xBF")) << name;
        EXPECT_EQ(bytes->find('\r'), std::string_view::npos) << name << " has line feeds only";
    }
    EXPECT_FALSE(app_files::find("scan_wu.ps1").has_value()) << "found only under ps/";
}

// Windows PowerShell reads a script without a byte-order mark in the ANSI code
// page, which would garble every non-ASCII text in it.
TEST(CarriedScripts, EveryScriptIsUtf8WithByteOrderMarkAndLineFeeds) {
    for (const char* name : {"scan_devices.ps1", "scan_wu.ps1", "restore.ps1", "install_wu.ps1", "install_pkg.ps1"}) {
        const auto script = app_files::find(std::string("ps/") + name);
        ASSERT_TRUE(script.has_value()) << name;
        EXPECT_TRUE(script->starts_with("\xEF\xBB\xBF")) << name;
        EXPECT_EQ(script->find('\r'), std::string_view::npos) << name;
        // Text that is already valid UTF-8 comes back unchanged, so any difference means a broken
        // sequence in the script.
        EXPECT_EQ(toValidUtf8(*script), *script) << name;
    }
}

} // namespace
} // namespace velkor
