/*
 * Runs the three commands keygen, sign and verify from a command line. The arguments are parsed
 * into a Command, which is then run, and a step that fails hands back a Failure holding the exit
 * code and the message. Those travel up unprinted to releaseToolMain, the one place that writes to
 * standard error. Files to be signed or verified are hashed in pieces, while keys and signatures
 * are read whole under a size limit.
 */
#include "tools/release/release_tool.h"

#include <cstdio>
#include <span>

#include "base/switches.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/posix/release_key_pem.h"
#include "platform/private_files.h"
#include "platform/release_signature.h"
#include "tools/release/release_keys.h"
#include "wire/release_signature_text.h"

namespace velkor::release {
namespace {

constexpr const char* usage = "usage: velkor-release keygen --out KEY.pem\n"
                              "       velkor-release sign FILE --key KEY.pem > FILE.sig\n"
                              "       velkor-release verify FILE FILE.sig --key KEY.pub.pem\n";

// Key and signature files are a few hundred bytes; a larger one is refused
// before it is read.
constexpr std::uint64_t maxKeyFileSize = 16 * 1024;
constexpr std::uint64_t maxSignatureFileSize = 1024;

// The exit code is chosen where the failure is found, since only that step knows whether the input
// was wrong (2) or the work failed (1).
struct Failure {
    int exitCode;
    std::string text;
};
using Outcome = std::expected<void, Failure>;

[[nodiscard]] std::unexpected<Failure> failWith(int exitCode, std::string text) {
    return std::unexpected<Failure>(Failure{exitCode, std::move(text)});
}

[[nodiscard]] std::expected<std::string, Failure> readSmallFile(const std::string& path, std::uint64_t limit) {
    const auto size = platform::fileSize(path);
    // A size that cannot be told is no failure here: the read below then succeeds or gives the
    // error.
    if (size && *size > limit) return std::unexpected(Failure{2, path + ": too large for what it should hold"});
    auto bytes = platform::readFile(path);
    if (!bytes) return std::unexpected(Failure{1, bytes.error().text()});
    return std::move(*bytes);
}

// Streamed: an agent build is read once, in pieces, never held whole.
[[nodiscard]] std::expected<platform::Sha256Digest, Failure> digestOf(const std::string& path) {
    auto file = platform::ReadOnlyFile::open(path);
    if (!file) return std::unexpected(Failure{1, file.error().text()});
    const auto size = file->size();
    if (!size) return std::unexpected(Failure{1, path + ": cannot tell its size"});
    platform::Sha256 hash;
    std::string piece(1 << 20, '\0');
    // The last piece shrinks to what is left, and at moves on by the shrunk size, so it ends
    // exactly at the file's size. A file of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty file
    // skips the loop and gives the digest of no bytes.
    for (std::uint64_t at = 0; at < *size; at += piece.size()) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *size - at)));
        if (auto read = file->readInto(at, std::span<char>(piece)); !read) {
            return std::unexpected(Failure{1, read.error().text()});
        }
        hash.update(piece);
    }
    return hash.finish();
}

// Both "KEY.pem" and "KEY" give "KEY.pub.pem", so two private names can share one public name;
// keygen therefore checks both paths.
[[nodiscard]] std::string publicPathFor(std::string_view privatePath) {
    std::string base(privatePath);
    if (base.ends_with(".pem")) base.resize(base.size() - 4);
    return base + ".pub.pem";
}

[[nodiscard]] bool somethingAt(const std::string& path) {
    return platform::fileSize(path).has_value() || platform::isDirectory(path);
}

// The private half is written first, 0600 from its creation; should the public
// half then fail, the private one is removed again, so a failure leaves nothing.
[[nodiscard]] Outcome keygen(const std::string& privatePath) {
    const std::string publicPath = publicPathFor(privatePath);
    // Both paths are checked before a key is made, so a refusal here writes nothing and exits with
    // 2. A file that cannot be created later exits with 1.
    for (const auto& path : {privatePath, publicPath}) {
        if (somethingAt(path)) return failWith(2, path + " exists; refusing to overwrite a key");
    }
    auto pair = generateKeyPair();
    if (!pair) return failWith(1, pair.error().text());
    if (auto made = platform::createPrivateExclusive(privatePath, pair->privatePem); !made) {
        return failWith(1, made.error().text());
    }
    if (auto made = platform::createExclusive(publicPath, pair->publicPem); !made) {
        (void)platform::removeFile(privatePath);
        return failWith(1, made.error().text());
    }
    return {};
}

[[nodiscard]] Outcome sign(const std::string& file, const std::string& keyPath, std::ostream& out) {
    auto pem = readSmallFile(keyPath, maxKeyFileSize);
    if (!pem) return std::unexpected(pem.error());
    auto digest = digestOf(file);
    if (!digest) return std::unexpected(digest.error());
    auto signature = signDigest(*pem, *digest);
    // A signing failure is put down to the key file, hence its path in the message and exit code
    // 2.
    if (!signature) return failWith(2, keyPath + ": " + signature.error().text());
    // Output comes only after every step has succeeded, so a failure before it leaves out
    // untouched.
    out << releaseSignatureFile(*signature);
    return {};
}

[[nodiscard]] Outcome verify(const std::string& file, const std::string& signaturePath, const std::string& keyPath) {
    // The key is read and checked first, so a bad key file exits with 2 even if the signature is
    // bad too.
    auto pem = readSmallFile(keyPath, maxKeyFileSize);
    if (!pem) return std::unexpected(pem.error());
    auto key = platform::releaseKeyFromPem(*pem);
    if (!key) return failWith(2, keyPath + ": " + key.error().text());
    auto text = readSmallFile(signaturePath, maxSignatureFileSize);
    // A signature file that cannot be read, or is far too large to be one, is no
    // valid signature: exit 1, as for a wrong one.
    if (!text) return failWith(1, text.error().text);
    auto signature = parseReleaseSignature(*text);
    if (!signature) return failWith(1, signaturePath + ": " + signature.error().text());
    // Hashing comes after the small files are accepted, so a bad key or signature is reported
    // without reading the whole of file.
    auto digest = digestOf(file);
    if (!digest) return std::unexpected(digest.error());
    if (auto checked = platform::verifyReleaseSignature(*key, *digest, *signature); !checked) {
        return failWith(1, file + ": " + checked.error().text());
    }
    return {};
}

// Once parse has returned it, paths holds exactly what the command takes: none for keygen, one for
// sign, two for verify.
struct Command {
    std::string name;
    std::vector<std::string> paths;
    std::string key; // --key, or keygen's --out
};

// The command, then its paths and its one switch in any order.
[[nodiscard]] std::expected<Command, Failure> parse(const std::vector<std::string>& args) {
    if (args.empty()) return failWith(2, "no command given");
    Command command{args.front(), {}, {}};
    const bool keygen = command.name == "keygen";
    if (!keygen && command.name != "sign" && command.name != "verify") {
        return failWith(2, "unknown command \"" + command.name + "\"");
    }
    SwitchSet switches;
    // Only the switch this command takes is registered, and parsing stores its value straight into
    // command.key.
    switches.addString(keygen ? "out" : "key", &command.key, "the key file");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Each pass reads switches, then takes the first word left over as a path and parses again
    // what follows it. For "sign FILE --key K" the first pass takes FILE, and the second reads the
    // switch and leaves nothing, which ends the loop.
    for (;;) {
        const auto parsed = switches.parse(rest);
        if (parsed.outcome != SwitchSet::Outcome::Parsed) {
            return failWith(2, parsed.message.empty() ? "see --help" : parsed.message);
        }
        if (parsed.rest.empty()) break;
        command.paths.push_back(parsed.rest.front());
        rest.assign(parsed.rest.begin() + 1, parsed.rest.end());
    }
    const std::size_t wanted = keygen ? 0 : command.name == "sign" ? 1 : 2;
    if (command.paths.size() != wanted) return failWith(2, command.name + ": wrong number of files");
    if (command.key.empty()) return failWith(2, command.name + (keygen ? ": --out" : ": --key") + " is needed");
    for (const auto& path : command.paths) {
        if (path.empty()) return failWith(2, command.name + ": an empty file name");
    }
    return command;
}

// Indexes paths without a check and treats every other name as verify; both rest on parse having
// refused unknown names and wrong path counts.
[[nodiscard]] Outcome run(const Command& command, std::ostream& out) {
    if (command.name == "keygen") return keygen(command.key);
    if (command.name == "sign") return sign(command.paths[0], command.key, out);
    return verify(command.paths[0], command.paths[1], command.key);
}

} // namespace

int releaseToolMain(const std::vector<std::string>& args, std::ostream& out) {
    // Help counts only as the sole argument; "help" followed by more goes to parse and is refused
    // as an unknown command.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << usage;
        return 0;
    }
    auto command = parse(args);
    // A parse failure is carried into done, so both kinds of failure are reported by the same
    // lines below.
    auto done = command ? run(*command, out) : std::unexpected(command.error());
    if (done) return 0;
    std::fprintf(stderr, "velkor-release: %s\n", done.error().text.c_str());
    // The usage follows only a command line that parse refused. An exit code of 2 from a command
    // that ran, such as keygen finding an existing key, prints its message alone.
    if (done.error().exitCode == 2 && !command) std::fputs(usage, stderr);
    return done.error().exitCode;
}

} // namespace velkor::release
