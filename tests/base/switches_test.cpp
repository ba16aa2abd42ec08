/*
 * Drives the command-line parser through forms it accepts, forms it refuses and its usage text.
 * Each switch is registered with a pointer to the variable it fills; a parse then walks the
 * arguments from the front, stores values through those pointers and stops at the first argument
 * that is not a switch, handing back the remainder. The outcome tells parsed, invalid and help
 * apart.
 */
#include "base/switches.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

struct Values {
    bool agent = false;
    bool quiet = false;
    int port = 0;
    std::string name;
    std::vector<std::string> tags;
};

// Builds a new set per call, so no registration or value carries over between cases. The pointers
// lead into v, which belongs to the caller and so outlives the set.
SwitchSet::ParseResult parse(const std::vector<std::string>& args, Values& v) {
    SwitchSet set;
    set.addBool("agent", &v.agent, "run as agent");
    set.addBool("quiet", &v.quiet, "no questions");
    set.addInt("port", &v.port, "port to use");
    set.addString("name", &v.name, "name to use");
    set.addStrings("tag", &v.tags, "a tag, again for each");
    return set.parse(args);
}

TEST(Switches, AcceptedForms) {
    using O = SwitchSet::Outcome;
    // Members left out at the end of a case are empty. A boolean takes a value only after =, so in
    // "-agent false" the false ends the switches and lands in rest. The other kinds take the next
    // argument whatever it looks like: "-name -agent" sets name to "-agent" and leaves agent
    // false. A lone - stops the parse and stays in rest, while -- stops it and is dropped.
    const struct {
        std::vector<std::string> args;
        bool agent, quiet;
        int port;
        std::vector<std::string> rest;
        std::string name;
        std::vector<std::string> tags;
    } cases[] = {
        {{}, false, false, 0, {}},
        {{"-agent"}, true, false, 0, {}},
        {{"--agent", "--quiet"}, true, true, 0, {}},
        {{"-agent=false", "-quiet=true"}, false, true, 0, {}},
        {{"-agent=1", "-quiet=F"}, true, false, 0, {}},
        {{"-port=8123"}, false, false, 8123, {}},
        {{"--port", "8123", "-agent"}, true, false, 8123, {}},
        {{"pos", "--agent"}, false, false, 0, {"pos", "--agent"}},
        {{"-agent", "--", "-quiet"}, true, false, 0, {"-quiet"}},
        {{"-agent", "-", "-quiet"}, true, false, 0, {"-", "-quiet"}},
        {{"-agent", "false"}, true, false, 0, {"false"}},
        {{"-port=-1"}, false, false, -1, {}},
        {{"-name=v"}, false, false, 0, {}, "v"},
        {{"-name", "a b", "pos"}, false, false, 0, {"pos"}, "a b"},
        {{"--name", "v", "-agent"}, true, false, 0, {}, "v"},
        {{"--name=k=v"}, false, false, 0, {}, "k=v"},
        {{"-name", "-agent"}, false, false, 0, {}, "-agent"},
        {{"-name", "", "-quiet"}, false, true, 0, {}, ""},
        {{"-name=x", "-name", "y"}, false, false, 0, {}, "y"},
        {{"-tag", "a"}, false, false, 0, {}, "", {"a"}},
        {{"-tag", "a", "--tag=b,c", "-agent", "-tag", "", "pos"}, true, false, 0, {"pos"}, "", {"a", "b,c", ""}},
        {{"--tag", "-name", "-name", "n"}, false, false, 0, {}, "n", {"-name"}},
    };
    for (const auto& c : cases) {
        Values v;
        const auto r = parse(c.args, v);
        ASSERT_EQ(r.outcome, O::Parsed) << r.message;
        EXPECT_EQ(v.agent, c.agent);
        EXPECT_EQ(v.quiet, c.quiet);
        EXPECT_EQ(v.port, c.port);
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.tags, c.tags);
        EXPECT_EQ(r.rest, c.rest);
    }
}

TEST(Switches, RejectedForms) {
    // Messages name a switch with one dash however it was typed, as --name shows, but bad syntax
    // quotes the argument unchanged. A number must be read to its end and fit the int: 80x and
    // 99999999999 are both parse errors.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-unknown"}, "flag provided but not defined: -unknown"},
        {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "80x"}, "invalid value \"80x\" for flag -port: parse error"},
        {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: parse error"},
        {{"-port=+-5"}, "invalid value \"+-5\" for flag -port: parse error"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"--name"}, "flag needs an argument: -name"},
        {{"-tag", "a", "-tag"}, "flag needs an argument: -tag"},
        {{"-agent=yes"}, "invalid boolean value \"yes\" for -agent"},
        {{"---agent"}, "bad flag syntax: ---agent"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        Values v;
        const auto r = parse(c.args, v);
        EXPECT_EQ(r.outcome, SwitchSet::Outcome::Invalid) << c.args[0];
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(Switches, HelpAndUsage) {
    // None of these names is registered, so the parser has to know them by itself.
    for (const char* help : {"-h", "--help", "-help"}) {
        Values v;
        EXPECT_EQ(parse({help}, v).outcome, SwitchSet::Outcome::Help) << help;
    }
    Values v;
    // Registered in another order than the usage text, which sorts by name.
    SwitchSet set;
    set.addInt("port", &v.port, "port to use");
    set.addBool("agent", &v.agent, "run as agent");
    set.addString("name", &v.name, "name to use");
    set.addStrings("tag", &v.tags, "a tag");
    EXPECT_EQ(set.usage("prog"), "Usage of prog:\n  -agent\n    \trun as agent\n  -name string\n    \tname to use\n"
                                 "  -port int\n    \tport to use\n  -tag string\n    \ta tag\n");
}

} // namespace
} // namespace velkor
