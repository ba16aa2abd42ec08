#include "server/panel/passwords.h"

#include <sodium.h>

namespace velkor::server {
namespace {

// libsodium's interactive costs: about 64 MiB and a tenth of a second per hash,
// for a sign-in that a person waits for.
constexpr unsigned long long opsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t memLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

bool ready() {
    static const bool started = sodium_init() >= 0;
    return started;
}

} // namespace

Result<std::string> hashPassword(std::string_view password) {
    if (!ready()) return fail("the password library cannot start");
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), opsLimit, memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail("out of memory while hashing a password");
    }
    return std::string(hash);
}

bool passwordMatches(std::string_view hash, std::string_view password) {
    if (!ready() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    const std::string terminated(hash); // the library reads a C string
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoyPasswordHash() {
    static const std::string decoy = hashPassword("no one's password").value_or("");
    return decoy;
}

} // namespace velkor::server
