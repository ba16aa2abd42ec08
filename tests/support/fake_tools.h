#pragma once
// A folder, first (and only) on PATH while it lives, holding the fake tool under
// the names a test asks for; every call is logged and can be read back.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velkor::test {

class FakeTools {
public:
    FakeTools();

    // Copies the fake tool in as name (".exe" added on Windows).
    void install(const std::string& name) const;
    // Copies the fake tool in under exactly this file name.
    void installFile(const std::string& fileName) const;
    // Each call so far: the tool's name, then its arguments.
    [[nodiscard]] std::vector<std::vector<std::string>> calls() const;
    // The same calls by name, in order: a PowerShell script by its file name and
    // the arguments after it, any other tool by its own name alone.
    [[nodiscard]] std::vector<std::string> toolsRun() const;
    [[nodiscard]] const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string log_;
    ScopedEnv pathEnv_;
    ScopedEnv logEnv_;
};

// A log of calls written one JSON array of strings per line (the fake tool's, the
// script stand-ins'); a line that does not read is the call "<unreadable log line>".
std::vector<std::vector<std::string>> readCallLog(const std::string& path);

// The file name of an executable: name, with ".exe" on Windows.
std::string exeName(std::string name);

// The fake tool as built, next to the running test program.
std::string fakeToolPath();

} // namespace velkor::test
