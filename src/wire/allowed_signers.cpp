#include "wire/allowed_signers.h"

#include <algorithm>

#include "base/text.h"

namespace velkor {
namespace {

constexpr std::size_t maxEntryBytes = 1024;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The entry as an error message can quote it.
std::string printable(std::string_view entry) {
    std::string out;
    for (char c : entry) {
        if (!isControl(c)) out += c;
    }
    return out;
}

} // namespace

bool isThumbprint(std::string_view entry) { return entry.size() == 40 && std::ranges::all_of(entry, isHexDigit); }

Result<void> checkAllowedSigner(std::string_view entry) {
    if (entry.empty()) return fail("an allowed signer is empty");
    if (entry.size() > maxEntryBytes) return fail("an allowed signer is over 1024 bytes");
    if (toValidUtf8(entry) != entry) return fail("an allowed signer is not UTF-8 text");
    if (std::ranges::any_of(entry, isControl)) return fail("the allowed signer \"" + printable(entry) + "\" holds a control character");
    return {};
}

Result<void> checkAllowedSigners(const SignerList& list) {
    for (const auto& entry : list) {
        if (auto checked = checkAllowedSigner(entry); !checked) return checked;
    }
    return {};
}

} // namespace velkor
