/*
 * Lets a test program act as its own child process and runs children under a time limit. Static
 * registrations fill a map from name to function; childArgs builds the argument that
 * runSelectedChild later takes apart in the new process.
 */
#include "support/children.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/env.h"

namespace velkor::test {
namespace {

std::map<std::string, ChildMain>& registry() {
    // Built on first use, because registrations run during static initialisation, whose order
    // across source files is unspecified.
    static std::map<std::string, ChildMain> children;
    return children;
}

constexpr std::string_view prefix = "--child=";
constexpr std::string_view childVariable = "VELKOR_TEST_CHILD";

} // namespace

ChildRegistration::ChildRegistration(const char* name, ChildMain main) { registry()[name] = main; }

int runSelectedChild(const std::vector<std::string>& args) {
    std::string name;
    std::vector<std::string> rest;
    if (!args.empty() && args[0].starts_with(prefix)) {
        name = args[0].substr(prefix.size());
        rest.assign(args.begin() + 1, args.end());
    } else if (auto selected = platform::getEnv(childVariable); args.empty() && selected && !selected->empty()) {
        name = *selected; // a child started with no arguments at all
    } else {
        return -1;
    }
    auto it = registry().find(name);
    // An unknown name gives 99, not -1, so a misspelt child is not taken for a normal run without
    // one.
    if (it == registry().end()) return 99;
    return it->second(rest);
}

std::string selfPath() {
    auto path = platform::executablePath();
    if (!path) std::abort();
    return *path;
}

std::vector<std::string> childArgs(const std::string& name, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::string(prefix) + name);
    return rest;
}

platform::ChildExit runToEnd(const platform::ChildSpec& child, std::chrono::seconds limit) {
    ScopedContext ctx(Context::background(), limit);
    auto exit = platform::runChild(ctx, child);
    if (!exit) {
        ADD_FAILURE() << "could not start " << child.program << ": " << exit.error().text();
        return {.exitCode = -1};
    }
    // An expired limit overrides whatever exit code the ended process gave, but its output is kept
    // to help explain the hang.
    if (ctx.context().err()) {
        ADD_FAILURE() << child.program << " had not ended after " << limit.count() << " s and was ended";
        return {.exitCode = -1, .output = exit->output, .errors = exit->errors};
    }
    return *exit;
}

} // namespace velkor::test
