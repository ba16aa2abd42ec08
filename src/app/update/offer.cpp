#include "app/update/offer.h"

#include <algorithm>
#include <string>

#include "app/update/refusal.h"
#include "wire/dotted_version.h"
#include "wire/release_signature_text.h"

namespace velkor {
namespace {

constexpr std::size_t maxUrlPath = 1000;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isDigest(std::string_view text) { return text.size() == 64 && std::ranges::all_of(text, isLowerHex); }

// A path on the same server: "//host" would name another one, "\" and ".." take
// a path elsewhere on some servers.
bool isServerPath(std::string_view url) {
    if (url.empty() || url.size() > maxUrlPath + 1 || url[0] != '/' || url.starts_with("//")) return false;
    if (!std::ranges::all_of(url, [](char c) { return c > ' ' && c < 0x7F && c != '\\'; })) return false;
    const auto path = url.substr(0, url.find('?'));
    return path.find("/../") == std::string_view::npos && !path.ends_with("/..");
}

Result<void> checkForm(const AgentUpdate& offer) {
    if (offer.Size < 1 || offer.Size > maxAgentFileSize) return fail("update size " + std::to_string(offer.Size) + " out of bounds");
    if (!isDigest(offer.Sha256)) return fail("update sha256 is not 64 lower-case hexadecimal digits");
    if (auto signature = parseReleaseSignature(offer.Signature); !signature) {
        return fail(wrap("update signature", signature.error()));
    }
    if (!isServerPath(offer.Url)) return fail("update url is not a path on the server");
    return {};
}

} // namespace

Result<void> checkOffer(const AgentUpdate& offer, std::string_view running) {
    auto higher = isHigherVersion(offer.Version, running);
    if (!higher) return fail(refusedFor(Refusal::offerMalformed, wrap("update version", higher.error())));
    if (!*higher) {
        return fail(refusedFor(Refusal::versionNotHigher,
                               Error("update version " + offer.Version + " is not higher than " + std::string(running))));
    }
    if (auto formed = checkForm(offer); !formed) return fail(refusedFor(Refusal::offerMalformed, formed.error()));
    return {};
}

} // namespace velkor
