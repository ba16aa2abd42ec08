#include "tools/append_trailer.h"

#include <cstdio>

#include "base/switches.h"
#include "base/text.h"
#include "setup/trailer.h"

namespace velkor {
namespace {

constexpr const char* usage = "usage: append-trailer SETUP.exe --server-url URL [--enroll-key KEY]\n"
                              "                      [--allowed-signers LIST]... [--allowed-signer NAME]...\n";

struct Options {
    std::string setup;
    std::string url;
    std::string key;
    std::vector<std::string> lists;   // comma-separated, each as given
    std::vector<std::string> signers; // one each, commas and all
};

// Switches, the one positional argument, then switches again: parsing stops at the
// first positional argument, and the documented order puts the switches after it.
bool parse(const std::vector<std::string>& args, Options& o) {
    SwitchSet switches;
    switches.addString("server-url", &o.url, "the support server's URL");
    switches.addString("enroll-key", &o.key, "the enrolment key");
    switches.addStrings("allowed-signers", &o.lists, "allowed publishers, comma-separated");
    switches.addStrings("allowed-signer", &o.signers, "one allowed publisher (a subject name may hold commas)");
    const auto before = switches.parse(args);
    if (before.outcome != SwitchSet::Outcome::Parsed || before.rest.empty()) return false;
    o.setup = before.rest.front();
    const auto after = switches.parse({before.rest.begin() + 1, before.rest.end()});
    return after.outcome == SwitchSet::Outcome::Parsed && after.rest.empty() && !o.setup.empty() && !o.url.empty();
}

// A subject name is "CN=Vendor, O=Vendor, C=IL": commas split a list only of
// thumbprints and names without commas, which --allowed-signer takes one by one.
// Spaces around an item are the list's layout, not the entry's.
SignerList allowedSigners(const Options& o) {
    SignerList out;
    for (const auto& list : o.lists) {
        std::string_view rest = list;
        for (;;) {
            const auto comma = rest.find(',');
            out.emplace_back(trimSpace(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    out.insert(out.end(), o.signers.begin(), o.signers.end());
    return out;
}

} // namespace

int appendTrailerMain(const std::vector<std::string>& args) {
    Options options;
    if (!parse(args, options)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (auto appended = appendTrailer(options.setup, options.url, options.key, allowedSigners(options)); !appended) {
        std::fprintf(stderr, "append-trailer: %s\n", appended.error().text().c_str());
        return 1;
    }
    return 0;
}

} // namespace velkor
