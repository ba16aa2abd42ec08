#pragma once
// Test programs re-run themselves as child processes, selected by a first argument
// "--child=NAME", instead of shipping helper programs.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velkor::test {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistration {
    ChildRegistration(const char* name, ChildMain main);
};

// Runs the registered child named by args[0] ("--child=NAME") with the remaining
// arguments, or, when there are no arguments, the child named by the environment
// variable VELKOR_TEST_CHILD; -1 when neither selects a child.
int runSelectedChild(const std::vector<std::string>& args);

// The running test program's own path.
std::string selfPath();

// {"--child=NAME", rest...}
std::vector<std::string> childArgs(const std::string& name, std::vector<std::string> rest = {});

// Runs a program of the product to its end. One that has not ended within limit
// (a box waiting for an answer, say) is ended and the test fails there, so a hung
// program fails its test instead of hanging the suite. A program that could not be
// started fails the test too; either way the exit code is then -1.
platform::ChildExit runToEnd(const platform::ChildSpec& child, std::chrono::seconds limit = std::chrono::minutes(3));

} // namespace velkor::test

#define VELKOR_CHILD(NAME)                                                                        \
    static int velkorChild_##NAME(const std::vector<std::string>& args);                           \
    static const ::velkor::test::ChildRegistration velkorChildReg_##NAME(#NAME, velkorChild_##NAME); \
    static int velkorChild_##NAME([[maybe_unused]] const std::vector<std::string>& args)
