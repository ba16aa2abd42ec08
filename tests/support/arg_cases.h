/*
 * Supplies a shared table pairing each raw argument with the exact text it should have on a
 * Windows command line.
 */
#pragma once
// Arguments that are hard to pass on a Windows command line, with their quoted form.

#include <string>
#include <vector>

namespace velkor::test {

struct ArgCase {
    const char* name;
    std::string arg;
    std::string quoted;
};

// Surrounding quotes appear only for an empty argument or one with a space or tab. A quote inside
// gets a backslash, and backslashes double only directly before a quote, the closing one included:
// two before a quote become five, while those in C:\a b\c stay single.
inline const std::vector<ArgCase>& argCases() {
    static const std::vector<ArgCase> cases = {
        {"empty", "", R"("")"},
        {"plain", "schtasks", "schtasks"},
        {"space", "a b", R"("a b")"},
        {"tab", "a\tb", "\"a\tb\""},
        {"quote", R"(say "hi")", R"("say \"hi\"")"},
        {"quote_no_space", R"(a"b)", R"(a\"b)"},
        {"trailing_backslash", R"(C:\dir\)", R"(C:\dir\)"},
        {"trailing_backslash_space", R"(C:\my dir\)", R"("C:\my dir\\")"},
        {"backslashes_before_quote", R"(a\\"b c)", R"("a\\\\\"b c")"},
        {"inner_backslashes", R"(C:\a b\c)", R"("C:\a b\c")"},
        {"hebrew", "ולקור דרייברים", "\"ולקור דרייברים\""},
        {"shell_characters", "%PATH% & | < >", R"("%PATH% & | < >")"},
        {"task_action", R"("C:\Program Files\Velkor Drivers\VelkorDrivers.exe" --agent)",
         R"("\"C:\Program Files\Velkor Drivers\VelkorDrivers.exe\" --agent")"},
    };
    return cases;
}

} // namespace velkor::test
