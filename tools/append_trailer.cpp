#include "tools/append_trailer.h"

#include <cstdio>

#include "base/switches.h"
#include "base/text.h"
#include "setup/trailer.h"
#include "wire/enroll_key.h"
#include "wire/server_url.h"

namespace velkor {
namespace {

constexpr const char* usage = "usage: append-trailer SETUP.exe --server-url URL [--enroll-key KEY]\n"
                              "                      [--allowed-signers LIST]... [--allowed-signer NAME]...\n";

struct Options {
    std::string setup;
    std::string url;
    std::vector<std::string> keys; // the last counts; given empty is not the same as not given
    std::vector<std::string> lists;   // comma-separated, each as given
    std::vector<std::string> signers; // one each, commas and all
};

// Switches, the one positional argument, then switches again: parsing stops at the
// first positional argument, and the documented order puts the switches after it.
bool parse(const std::vector<std::string>& args, Options& o) {
    SwitchSet switches;
    switches.addString("server-url", &o.url, "the support server's URL");
    switches.addStrings("enroll-key", &o.keys, "the enrolment key");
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

// The agent judges these same members only once installed at the customer's, and
// refuses them there; a setup it would refuse is not made. One validator each,
// shared with the agent and the server, so the tool never accepts what they refuse.
Result<void> checkMembers(const Options& o, const SignerList& signers) {
    if (!allowedServerURL(normalizeServerURL(o.url))) {
        return fail("the server URL \"" + cutUtf8(terminalField(o.url), 200) +
                    "\" is refused: it must be https://HOST, or http:// only to this machine (127.0.0.0/8, [::1], "
                    "localhost)");
    }
    if (!o.keys.empty() && !isEnrollKeyForm(o.keys.back())) {
        return fail("the enrolment key is not of the form the server makes (40 lower-case hexadecimal digits); "
                    "leave --enroll-key out for a setup that asks the server for one");
    }
    return checkAllowedSigners(signers);
}

} // namespace

int appendTrailerMain(const std::vector<std::string>& args) {
    Options options;
    if (!parse(args, options)) {
        std::fputs(usage, stderr);
        return 2;
    }
    const auto signers = allowedSigners(options);
    if (auto checked = checkMembers(options, signers); !checked) {
        std::fprintf(stderr, "append-trailer: %s\n", checked.error().text().c_str());
        return 2;
    }
    const std::string key = options.keys.empty() ? "" : options.keys.back();
    if (auto appended = appendTrailer(options.setup, options.url, key, signers); !appended) {
        std::fprintf(stderr, "append-trailer: %s\n", appended.error().text().c_str());
        return 1;
    }
    return 0;
}

} // namespace velkor
