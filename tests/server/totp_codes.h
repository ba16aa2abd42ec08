#pragma once
// TOTP codes as an authenticator app computes them (liboath, the library the
// server checks them with, from the secret the server showed), for the tests that
// sign in.

#include <liboath/oath.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::test {

// The code of the step of time for a base32 secret; empty when the secret is not base32.
inline std::string totpCode(std::string_view base32Secret, std::int64_t time) {
    if (oath_init() != OATH_OK) return {};
    char* secret = nullptr;
    std::size_t length = 0;
    if (oath_base32_decode(base32Secret.data(), base32Secret.size(), &secret, &length) != OATH_OK) return {};
    char code[7] = {};
    const int made = oath_totp_generate(secret, length, static_cast<time_t>(time), 30, 0, 6, code);
    std::free(secret);
    return made == OATH_OK ? std::string(code) : std::string();
}

// The secret of an otpauth:// URI.
inline std::string secretOfUri(std::string_view uri) {
    const auto at = uri.find("secret=");
    if (at == std::string_view::npos) return {};
    const auto start = at + 7;
    return std::string(uri.substr(start, uri.find('&', start) - start));
}

} // namespace velkor::test
