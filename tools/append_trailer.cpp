#include "tools/append_trailer.h"

#include <cstdio>

#include "base/switches.h"
#include "setup/trailer.h"

namespace velkor {
namespace {

constexpr const char* usage = "usage: append-trailer SETUP.exe --server-url URL [--enroll-key KEY]\n";

struct Options {
    std::string setup;
    std::string url;
    std::string key;
};

// Switches, the one positional argument, then switches again: parsing stops at the
// first positional argument, and the documented order puts the switches after it.
bool parse(const std::vector<std::string>& args, Options& o) {
    SwitchSet switches;
    switches.addString("server-url", &o.url, "the support server's URL");
    switches.addString("enroll-key", &o.key, "the enrolment key");
    const auto before = switches.parse(args);
    if (before.outcome != SwitchSet::Outcome::Parsed || before.rest.empty()) return false;
    o.setup = before.rest.front();
    const auto after = switches.parse({before.rest.begin() + 1, before.rest.end()});
    return after.outcome == SwitchSet::Outcome::Parsed && after.rest.empty() && !o.setup.empty() && !o.url.empty();
}

} // namespace

int appendTrailerMain(const std::vector<std::string>& args) {
    Options options;
    if (!parse(args, options)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (auto appended = appendTrailer(options.setup, options.url, options.key); !appended) {
        std::fprintf(stderr, "append-trailer: %s\n", appended.error().text().c_str());
        return 1;
    }
    return 0;
}

} // namespace velkor
