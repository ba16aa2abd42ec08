#include "app/update/script_check.h"

#include <gtest/gtest.h>

#include <string>

#include "app/update/self_test.h"
#include "app_files.h"

namespace velkor {
namespace {

TEST(ScriptCheck, Cases) {
    const struct {
        std::string text;
        bool passes;
        const char* error; // the start of the error, when it fails
    } cases[] = {
        {"", true, ""},
        {"function f { param([int]$x) @(1, 2)[0] }\n", true, ""},
        {"$a = 'it''s )'; $b = \"say `\" }\"\n", true, ""},
        {"# a comment with ( and {\n$x = 1\n", true, ""},
        {"<# ( { [\n#>\n$x = @{ a = 1 }\n", true, ""},
        {"$t = @'\n) } ]\n'@\n$u = @\"\n{\n\"@\n", true, ""},
        {"\"$( if ($x) { \"in ) \" } )\" | Out-Null\n", true, ""},
        {"Write-Host `( `{\n", true, ""},
        {"function f {\n  $x = (1\n}\n", false, "line 3: unexpected '}'"},
        {"if ($x) {\n", false, "line 1: '{' is never closed"},
        {"$x = )\n", false, "line 1: unexpected ')'"},
        {"$x = 'open\n", false, "line 1: a string is never closed"},
        {"\n$x = \"open `\"\n", false, "line 2: a string is never closed"},
        {"<# never\n", false, "line 1: a block comment is never closed"},
        {"$t = @'\nno end\n", false, "line 1: a here-string is never closed"},
        {"\"$( 1 \"\n", false, ""},
        {"$x = 'caf\xC3'\n", false, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto checked = checkScriptStructure(c.text);
        EXPECT_EQ(checked.has_value(), c.passes) << c.text;
        if (!checked) {
            EXPECT_TRUE(checked.error().text().starts_with(c.error)) << c.text << " → " << checked.error().text();
        }
    }
}

// The scripts as shipped pass; cut short anywhere inside their last block, each fails.
TEST(ScriptCheck, CarriedScriptsPassAndTheirTruncationsDoNot) {
    for (const auto name : carriedScripts) {
        const auto bytes = app_files::find("ps/" + std::string(name));
        ASSERT_TRUE(bytes) << name;
        const std::string_view text = bytes->starts_with("\xEF\xBB\xBF") ? bytes->substr(3) : *bytes;
        const auto passed = checkScriptStructure(text);
        EXPECT_TRUE(passed) << name << ": " << passed.error().text();
        const auto lastClose = text.find_last_of('}');
        ASSERT_NE(lastClose, std::string_view::npos) << name;
        EXPECT_FALSE(checkScriptStructure(text.substr(0, lastClose))) << name << " cut before its last '}'";
    }
}

} // namespace
} // namespace velkor
