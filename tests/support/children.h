#pragma once
// Test programs re-run themselves as child processes, selected by a first argument
// "--child=NAME", instead of shipping helper programs.

#include <string>
#include <vector>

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

} // namespace velkor::test

#define VELKOR_CHILD(NAME)                                                                        \
    static int velkorChild_##NAME(const std::vector<std::string>& args);                           \
    static const ::velkor::test::ChildRegistration velkorChildReg_##NAME(#NAME, velkorChild_##NAME); \
    static int velkorChild_##NAME([[maybe_unused]] const std::vector<std::string>& args)
