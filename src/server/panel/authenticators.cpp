#include "server/panel/authenticators.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "server/core/secrets.h"

namespace velkor::server {
namespace {

constexpr unsigned stepSeconds = 30;
constexpr std::size_t secretBytes = 20; // RFC 4226's recommended length for SHA-1
constexpr std::string_view issuer = "Velkor Drivers";

bool ready() {
    static const bool started = sodium_init() >= 0 && oath_init() == OATH_OK;
    return started;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// nonce || secretbox(secret), as hex.
Result<std::string> sealed(std::string_view secret, std::string_view key) {
    if (!ready() || key.size() != crypto_secretbox_KEYBYTES) return fail("the authenticator key is not usable");
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, bytesOf(secret), secret.size(), out, bytesOf(key));
    return hexLower(box);
}

Result<std::string> opened(std::string_view stored, std::string_view key) {
    const auto box = fromHex(stored);
    const std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (!ready() || key.size() != crypto_secretbox_KEYBYTES || box.size() < overhead) {
        return fail("an authenticator's secret cannot be read");
    }
    std::string secret(box.size() - overhead, '\0');
    const auto* in = bytesOf(box);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()), in + crypto_secretbox_NONCEBYTES,
                                   box.size() - crypto_secretbox_NONCEBYTES, in, bytesOf(key)) != 0) {
        return fail("an authenticator's secret does not open with this server's key (was server.secret replaced?)");
    }
    return secret;
}

std::string base32(std::string_view bytes) {
    char* out = nullptr;
    std::size_t length = 0;
    if (oath_base32_encode(bytes.data(), bytes.size(), &out, &length) != OATH_OK) return {};
    std::string text(out, length);
    std::free(out);
    while (text.ends_with('=')) text.pop_back();
    return text;
}

std::string uriEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', digits[c >> 4], digits[c & 15]};
        }
    }
    return out;
}

Enrolment enrolmentOf(const User& user, std::string_view secret) {
    const auto text = base32(secret);
    return {.Secret = text,
            .Uri = "otpauth://totp/" + uriEncoded(issuer) + ":" + uriEncoded(user.Name) + "?secret=" + text +
                   "&issuer=" + uriEncoded(issuer) + "&algorithm=SHA1&digits=6&period=30"};
}

// A recovery code as typed: lower case, without the dashes and spaces that group it.
std::string normalised(std::string_view code) {
    std::string out;
    for (const unsigned char c : code) {
        if (c != '-' && c != ' ') out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
}

bool totpShaped(std::string_view code) {
    return code.size() == 6 && std::ranges::all_of(code, [](unsigned char c) { return std::isdigit(c); });
}

// The step of a current code of secret, nullopt when code is none.
std::optional<std::int64_t> currentStep(std::string_view secret, std::string_view code, std::int64_t now) {
    if (!totpShaped(code)) return std::nullopt;
    const std::string typed(code);
    int offset = 0;
    const int found = oath_totp_validate2(secret.data(), secret.size(), static_cast<time_t>(now), stepSeconds, 0, 1,
                                          &offset, typed.c_str());
    if (found < 0) return std::nullopt;
    return now / stepSeconds + offset;
}

struct Stored {
    std::string Secret; // opened
    bool Confirmed = false;
};

Result<std::optional<Stored>> storedAuthenticator(Session& session, std::int64_t userID, std::string_view key) {
    auto row = session.one("SELECT secret, confirmed FROM authenticators WHERE user_id = ?", {userID});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Stored>{};
    auto secret = opened((*row)->text(0), key);
    if (!secret) return fail(secret.error());
    return std::optional<Stored>{Stored{.Secret = std::move(*secret), .Confirmed = (*row)->integer(1) != 0}};
}

Result<bool> noteStep(Session& session, std::int64_t userID, std::int64_t step) {
    auto row = session.one("UPDATE authenticators SET last_step = ? WHERE user_id = ? AND last_step < ? RETURNING user_id",
                           {step, userID, step});
    if (!row) return fail(row.error());
    return row->has_value();
}

} // namespace

bool looksLikeTotpCode(std::string_view code) { return totpShaped(code); }

std::string authenticatorKey(std::string_view serverSecret) {
    constexpr std::string_view purpose = "velkor-server authenticator secrets";
    [[maybe_unused]] const bool started = ready();
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> key{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, bytesOf(serverSecret), serverSecret.size());
    crypto_auth_hmacsha256_update(&state, bytesOf(purpose), purpose.size());
    crypto_auth_hmacsha256_final(&state, key.data());
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

Result<AuthenticatorState> authenticatorState(Session& session, std::int64_t userID) {
    auto row = session.one("SELECT confirmed FROM authenticators WHERE user_id = ?", {userID});
    if (!row) return fail(row.error());
    if (!*row) return AuthenticatorState::none;
    return (*row)->integer(0) != 0 ? AuthenticatorState::confirmed : AuthenticatorState::pending;
}

Result<Enrolment> enrolAuthenticator(Session& session, const User& user, std::string_view key, std::int64_t now) {
    if (!ready()) return fail("the authenticator library cannot start");
    std::string secret(secretBytes, '\0');
    randombytes_buf(secret.data(), secret.size());
    auto box = sealed(secret, key);
    if (!box) return fail(box.error());
    for (const auto* sql : {"DELETE FROM recovery_codes WHERE user_id = ?", "DELETE FROM authenticators WHERE user_id = ?"}) {
        if (auto gone = session.exec(sql, {user.ID}); !gone) return fail(gone.error());
    }
    auto made = session.exec("INSERT INTO authenticators (user_id, secret, confirmed, last_step, created) VALUES (?, ?, 0, 0, ?)",
                             {user.ID, *box, now});
    if (!made) return fail(made.error());
    return enrolmentOf(user, secret);
}

Result<std::optional<Enrolment>> pendingEnrolment(Session& session, const User& user, std::string_view key) {
    auto stored = storedAuthenticator(session, user.ID, key);
    if (!stored) return fail(stored.error());
    if (!*stored || (*stored)->Confirmed) return std::optional<Enrolment>{};
    return std::optional<Enrolment>{enrolmentOf(user, (*stored)->Secret)};
}

Result<std::optional<std::vector<std::string>>> confirmAuthenticator(Session& session, std::int64_t userID,
                                                                     std::string_view key, std::string_view code,
                                                                     std::int64_t now) {
    using Codes = std::optional<std::vector<std::string>>;
    auto stored = storedAuthenticator(session, userID, key);
    if (!stored) return fail(stored.error());
    if (!*stored || (*stored)->Confirmed) return Codes{};
    const auto step = currentStep((*stored)->Secret, code, now);
    if (!step) return Codes{};
    auto noted = noteStep(session, userID, *step);
    if (!noted) return fail(noted.error());
    if (!*noted) return Codes{};
    if (auto done = session.exec("UPDATE authenticators SET confirmed = ? WHERE user_id = ?", {now, userID}); !done) {
        return fail(done.error());
    }
    std::vector<std::string> codes;
    for (int i = 0; i < recoveryCodeCount; ++i) {
        auto random = newSecret(6);
        if (!random) return fail(random.error());
        codes.push_back(random->substr(0, 4) + "-" + random->substr(4, 4) + "-" + random->substr(8, 4));
        if (auto kept = session.exec("INSERT INTO recovery_codes (user_id, code_hash, used) VALUES (?, ?, 0)",
                                     {userID, secretHash(normalised(codes.back()))});
            !kept) {
            return fail(kept.error());
        }
    }
    return Codes{std::move(codes)};
}

Result<bool> acceptCode(Session& session, std::int64_t userID, std::string_view key, std::string_view code,
                        std::int64_t now) {
    if (code.empty() || code.size() > 64) return false;
    auto stored = storedAuthenticator(session, userID, key);
    if (!stored) return fail(stored.error());
    if (!*stored || !(*stored)->Confirmed) return false;
    if (const auto step = currentStep((*stored)->Secret, code, now)) return noteStep(session, userID, *step);
    auto used = session.one("UPDATE recovery_codes SET used = ? WHERE user_id = ? AND code_hash = ? AND used = 0 "
                            "RETURNING user_id",
                            {now, userID, secretHash(normalised(code))});
    if (!used) return fail(used.error());
    return used->has_value();
}

} // namespace velkor::server
