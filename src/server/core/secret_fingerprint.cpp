/*
 * Ties a database to one server secret by storing an HMAC of a fixed text, keyed with that secret.
 * matchedServerSecret looks for a stored fingerprint first: if there is one, the secret on disk
 * must exist and match it; if not, the secret is taken or made and its fingerprint recorded. The
 * fingerprint sits in a single row, one = 1, which is inserted once and not updated here.
 */
#include "server/core/secret_fingerprint.h"

#include <sodium.h>

#include <array>
#include <optional>

#include "base/text.h"

namespace velkor::server {
namespace {

// An empty optional means that no fingerprint was recorded yet, an error that the read failed. The
// two must stay apart, as only the first permits a new secret.
Result<std::optional<std::string>> storedFingerprint(Database& db) {
    std::optional<std::string> stored;
    auto read = db.read([&](Session& session) -> Result<void> {
        auto row = session.one("SELECT fingerprint FROM secret_fingerprint WHERE one = 1", {});
        if (!row) return fail(row.error());
        if (*row) stored = (*row)->text(0);
        return {};
    });
    if (!read) return fail(read.error());
    return stored;
}

Error refusal(const DataFolder& folder, std::string_view what) {
    return Error(folder.secretFile() + " " + std::string(what) +
                 ": the database was used with another server secret. Put back the server.secret that belongs to "
                 "this database (a backup holds it, and velkor-server restore puts both back); the server will not "
                 "make a new one, which would break the audit chain, the bootstrap keys and the second factors");
}

} // namespace

std::string secretFingerprint(std::string_view secret) {
    // The incremental form takes a key of any length; SHA-256 needs no random source.
    [[maybe_unused]] static const int started = sodium_init();
    // Changing this text changes the fingerprint of the same secret, so databases already in use
    // would be refused.
    constexpr std::string_view purpose = "velkor-server secret fingerprint";
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    return hexLower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<std::string> matchedServerSecret(const DataFolder& folder, Database& db, std::int64_t now) {
    auto stored = storedFingerprint(db);
    if (!stored) return fail(stored.error());
    if (*stored) {
        // Reads without creating: a lost secret has to be reported here, not replaced.
        auto secret = storedServerSecret(folder);
        if (!secret) return fail(secret.error());
        if (!*secret) return fail(refusal(folder, "is missing"));
        if (secretFingerprint(**secret) != **stored) return fail(refusal(folder, "does not match the database"));
        return **secret;
    }
    auto secret = serverSecret(folder);
    if (!secret) return fail(secret.error());
    // Of two servers starting at once on one database, the first fingerprint stays.
    auto written = db.write([&](Session& session) {
        return session.exec("INSERT INTO secret_fingerprint (one, fingerprint, created) VALUES (1, ?, ?) "
                            "ON CONFLICT (one) DO NOTHING",
                            {secretFingerprint(*secret), now});
    });
    if (!written) return fail(written.error());
    // The insert succeeds even when another server's row was kept, so only reading back shows
    // whose fingerprint stands. The server whose secret differs is refused.
    auto now_stored = storedFingerprint(db);
    if (!now_stored) return fail(now_stored.error());
    if (!*now_stored || **now_stored != secretFingerprint(*secret)) {
        return fail(refusal(folder, "does not match the database"));
    }
    return *secret;
}

} // namespace velkor::server
