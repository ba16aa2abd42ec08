// The 5.1 check (tests/ps/check_syntax.ps1) on the engine's own syntax tree:
// every carried script passes, and every form it exists to refuse is refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/scripts/engine/script_machine.h"
#include "app_files.h"
#include "platform/fs.h"
#include "setup_files.h"

namespace velkor {
namespace {

// One line of the checker's output: the path it was given and the problems found there, an empty
// list when the script passes.
struct Verdict {
    std::string file;
    std::vector<std::string> problems;
};
// Ties the JSON keys to the members for json::unmarshal; the keys must match what the checker
// prints.
template <class F>
void fields(F& f, Verdict& r) {
    f("file", r.file);
    f("problems", r.problems);
}

// The checker's verdicts by file, and its exit code.
std::pair<std::map<std::string, std::vector<std::string>>, int> check(const std::vector<std::string>& files) {
    // All files go to one pwsh run, since starting the engine is the slow part. The paths follow
    // the script's name and so reach the checker as its own arguments.
    std::vector<std::string> args{"-NoProfile", "-NonInteractive", "-File", VELKOR_SYNTAX_CHECK};
    args.insert(args.end(), files.begin(), files.end());
    const auto run = test::runEngine(args);
    // EXPECT and not ASSERT, here and in the loop: a fatal assertion returns without a value,
    // which a function returning a pair cannot do.
    EXPECT_EQ(run.errors, "");
    std::map<std::string, std::vector<std::string>> verdicts;
    std::size_t start = 0;
    // Takes the output line by line, one JSON object each. For "A\nB\n" it reads 0 to 1, then 2 to
    // 3, and stops when no line feed follows position 4. Text after the last line feed is not
    // read, so a verdict cut short shows up as a missing file.
    for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1) {
        Verdict verdict;
        EXPECT_TRUE(json::unmarshal(run.output.substr(start, end - start), verdict)) << run.output;
        verdicts[verdict.file] = verdict.problems;
    }
    return {verdicts, run.exitCode};
}

// The folder supplies the list of scripts and the program supplies their bytes, so a script that
// was added to the folder but is not carried fails here, and what is checked is what ships.
TEST(SyntaxCheck, EveryCarriedScriptIsAcceptedAsShipped) {
    test::TempDir dir;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(VELKOR_SCRIPTS_DIR)) {
        if (entry.path().extension() != ".ps1") continue;
        const auto name = entry.path().filename().string();
        const auto bytes = app_files::find("ps/" + name);
        ASSERT_TRUE(bytes.has_value()) << name << " is not carried";
        files.push_back(dir.file(name));
        ASSERT_TRUE(platform::writeFile(files.back(), *bytes));
    }
    // This one is carried by the setup and not by the app, so the loop's lookup under ps/ does not
    // cover it.
    files.push_back(dir.file("register.ps1")); // as configured by the build
    ASSERT_TRUE(platform::writeFile(files.back(), *setup_files::find("register.ps1")));

    const auto [verdicts, exitCode] = check(files);
    // The verdict must exist before its list is compared: a file the checker passed over would
    // otherwise look like one without problems.
    for (const auto& file : files) {
        ASSERT_TRUE(verdicts.contains(file)) << file << " got no verdict";
        EXPECT_EQ(verdicts.at(file), std::vector<std::string>{}) << file;
    }
    EXPECT_EQ(exitCode, 0);
}

TEST(SyntaxCheck, RefusesWhatWindowsPowerShellCannotRun) {
    const struct {
        const char* snippet;
        const char* problem;
    } cases[] = {
        {"$a = $b ? 1 : 2", "line 1: ternary operator ?: (PowerShell 7)"},
        {"$a = $b ?? 1", "line 1: null-coalescing ?? (PowerShell 7)"},
        {"$a ?" "?= 1", "line 1: null-coalescing assignment ?" "?= (PowerShell 7)"}, // split: no trigraph in the source
        {"Get-Item x && Get-Item y", "line 1: pipeline chain && or || (PowerShell 7)"},
        {"Get-Item x || Get-Item y", "line 1: pipeline chain && or || (PowerShell 7)"},
        {"${a}?.Length", "line 1: null-conditional member access ?. (PowerShell 7)"},
        {"${a}?[0]", "line 1: null-conditional index ?[] (PowerShell 7)"},
        {"function f {\n  process { }\n  clean { }\n}", "line 1: clean block (PowerShell 7.3)"},
        {"Start-Sleep 1 &", "line 1: background operator & (PowerShell 6)"},
        {"1..3 | ForEach-Object -Parallel { $_ }", "line 1: ForEach-Object -Parallel (PowerShell 7)"},
        {"1..3 | % -Throttle 2 -Process { $_ }", "line 1: ForEach-Object -ThrottleLimit (PowerShell 7)"},
        {"class C { }", "line 1: class or enum definition (PowerShell 5.0)"},
        {"enum E { A }", "line 1: class or enum definition (PowerShell 5.0)"},
        {"using namespace System.Text", "line 1: using statement (PowerShell 5.0)"},
        {"[System.Text.StringBuilder]::new()", "line 1: ::new() (PowerShell 5.0)"},
        {"\"`u{263A}\"", "line 1: escape `u{} (PowerShell 6)"},
        {"if ($IsWindows) { }", "line 1: automatic variable of PowerShell 6 and later"},
        {"'{}' | ConvertFrom-Json -AsHashtable", "line 1: ConvertFrom-Json -AsHashtable (PowerShell 6)"},
        {"'{}' | ConvertFrom-Json -Depth 3", "line 1: ConvertFrom-Json -Depth (PowerShell 6.2)"},
        {"ConvertTo-Json 1 -EnumsAsStrings", "line 1: ConvertTo-Json -EnumsAsStrings (PowerShell 7)"},
        {"ConvertTo-Json 1 -AsArray", "line 1: ConvertTo-Json -AsArray (PowerShell 6.2)"},
        {"gc x -AsByteStream", "line 1: Get-Content -AsByteStream (PowerShell 6)"},
        {"Set-Content x -Value 1 -AsByteStream", "line 1: Set-Content -AsByteStream (PowerShell 6)"},
        {"Out-File x -NoNewline", "line 1: Out-File -NoNewline (PowerShell 5.0)"},
        {"Expand-Archive a b", "line 1: Expand-Archive (PowerShell 5.0)"},
        {"'a' | Join-String", "line 1: Join-String (PowerShell 6.2)"},
        {"Test-Json '{}'", "line 1: Test-Json (PowerShell 6.1)"},
        {"Get-AuthenticodeSignature -LiteralPath x", "line 1: Get-AuthenticodeSignature -LiteralPath (after PowerShell 4.0)"},
        {"\n\nfunction f {", "line 3: parse error: Missing closing '}' in statement block or type definition."},
    };
    test::TempDir dir;
    std::vector<std::string> files;
    // files[i] belongs to cases[i]. The lookups below rely on this, so further files may only be
    // added after the loop.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        files.push_back(dir.file("case" + std::to_string(i) + ".ps1"));
        ASSERT_TRUE(platform::writeFile(files.back(), cases[i].snippet));
    }
    // What 5.1 and 4.0 have, among the forms above: must pass.
    files.push_back(dir.file("allowed.ps1"));
    // Near neighbours of refused forms: -Depth on ConvertTo-Json instead of ConvertFrom-Json,
    // -NoNewline on Write-Host instead of Out-File, ForEach-Object with -Process, and New-Object
    // where ::new() is refused. A check that went by the parameter's name alone would fail here.
    ASSERT_TRUE(platform::writeFile(files.back(), "$o = [ordered]@{ a = 1 }\n"
                                                  "ConvertTo-Json -InputObject $o -Depth 6 -Compress\n"
                                                  "Write-Host 'x' -NoNewline\n"
                                                  "if (1 -in @(1, 2)) { 1..2 | ForEach-Object -Process { $_ } }\n"
                                                  "$b = New-Object -TypeName System.Text.StringBuilder\n"));

    const auto [verdicts, exitCode] = check(files);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(verdicts.contains(files[i])) << cases[i].snippet;
        EXPECT_EQ(verdicts.at(files[i]), std::vector<std::string>{cases[i].problem}) << cases[i].snippet;
    }
    // allowed.ps1 was added last, so it is files.back().
    ASSERT_TRUE(verdicts.contains(files.back()));
    EXPECT_EQ(verdicts.at(files.back()), std::vector<std::string>{});
    // One refused file is enough for exit code 1, even though allowed.ps1 in the same run passes.
    EXPECT_EQ(exitCode, 1);
}

} // namespace
} // namespace velkor
