#include "server/audit/audit_log.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "base/text.h"

namespace velkor::server {
namespace {

const std::string firstPrevHash(64, '0');

// Any fixed number works for the lock, as long as nothing else takes it
// ("audit" in ASCII; the migrations take "Velkor").
constexpr std::int64_t appendLock = 0x6175646974;

// Entries verifyAudit holds at once.
constexpr std::int64_t chunk = 500;
constexpr std::int64_t maxListed = 1000;

constexpr std::string_view columns = "seq, at, actor, address, action, detail, prev_hash, hash";

// HMAC-SHA256 as lower-case hex. The incremental form takes a key of any length.
std::string hmacHex(std::string_view key, std::string_view message) {
    // SHA-256 has one portable implementation and needs no random source: what
    // sodium_init chooses does not change it, and it cannot fail for want of it.
    [[maybe_unused]] static const int started = sodium_init();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    return hexLower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Each field as its length in 8 bytes, big-endian, then its bytes: no two
// different entries encode alike, whatever their texts hold.
void appendField(std::string& out, std::string_view field) {
    const auto size = static_cast<std::uint64_t>(field.size());
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    out += field;
}

std::string entryHash(const AuditEntry& e, std::string_view chainKey) {
    const std::string seq = std::to_string(e.Seq);
    const std::string at = std::to_string(e.At);
    std::string message = "velkor audit entry 1"; // names this form, should another ever follow it
    for (const auto field : std::initializer_list<std::string_view>{seq, at, e.Actor, e.Address, e.Action, e.Detail,
                                                                     e.PrevHash}) {
        appendField(message, field);
    }
    return hmacHex(chainKey, message);
}

AuditEntry entryOf(const Row& r) {
    return {.Seq = r.integer(0), .At = r.integer(1), .Actor = r.text(2), .Address = r.text(3), .Action = r.text(4),
            .Detail = r.text(5), .PrevHash = r.text(6), .Hash = r.text(7)};
}

// The first fault of entry e, given the entry before it (none for the first).
std::optional<AuditBreak> faultOf(const AuditEntry& e, const AuditEntry* before, std::string_view chainKey) {
    const auto broken = [&](AuditFault fault, std::string why) {
        return AuditBreak{.Seq = e.Seq, .Fault = fault, .Why = std::move(why)};
    };
    if (before == nullptr && (e.Seq != 1 || e.PrevHash != firstPrevHash)) {
        return broken(AuditFault::cutFromStart, "the log starts here, so the entries before it were removed");
    }
    if (before != nullptr && e.Seq != before->Seq + 1) {
        return broken(AuditFault::gap, "it follows entry " + std::to_string(before->Seq) +
                                           ", so the entries between them were removed");
    }
    if (before != nullptr && e.PrevHash != before->Hash) {
        return broken(AuditFault::unlinked,
                      "it does not name the entry before it: entries were removed, replaced or reordered");
    }
    if (e.Hash != entryHash(e, chainKey)) {
        return broken(AuditFault::altered,
                      "its hash does not match its fields: it was edited, or written without the key");
    }
    return std::nullopt;
}

} // namespace

// A key of its own, so that nothing else made from the secret can serve as one.
std::string auditChainKey(std::string_view serverSecret) { return hmacHex(serverSecret, "velkor-server audit chain"); }

Result<void> appendAudit(Session& session, const AuditRecord& record, std::int64_t now, std::string_view chainKey) {
    // The lock keeps writers on other connections from reading the same newest
    // entry; the insert below still refuses a number taken without it.
    if (auto locked = session.lockUntilEnd(appendLock); !locked) return fail(locked.error());
    auto last = session.one("SELECT seq, hash FROM audit_log ORDER BY seq DESC LIMIT 1", {});
    if (!last) return fail(last.error());
    AuditEntry entry{.Seq = *last ? (*last)->integer(0) + 1 : 1, .At = now, .Actor = record.Actor,
                     .Address = record.Address, .Action = record.Action, .Detail = record.Detail,
                     .PrevHash = *last ? (*last)->text(1) : firstPrevHash};
    entry.Hash = entryHash(entry, chainKey);
    auto inserted = session.one("INSERT INTO audit_log (seq, at, actor, address, action, detail, prev_hash, hash) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (seq) DO NOTHING RETURNING seq",
                                {entry.Seq, entry.At, entry.Actor, entry.Address, entry.Action, entry.Detail,
                                 entry.PrevHash, entry.Hash});
    if (!inserted) return fail(inserted.error());
    if (!*inserted) return fail(wrap("audit entry " + std::to_string(entry.Seq) + " was taken", errWriteConflict));
    return {};
}

Result<AuditCheck> verifyAudit(Session& session, std::string_view chainKey) {
    AuditCheck check;
    for (;;) {
        const std::int64_t after = check.Newest ? check.Newest->Seq : std::numeric_limits<std::int64_t>::min();
        auto rows = session.query(
            "SELECT " + std::string(columns) + " FROM audit_log WHERE seq > ? ORDER BY seq LIMIT ?", {after, chunk});
        if (!rows) return fail(rows.error());
        for (const auto& row : *rows) {
            auto entry = entryOf(row);
            ++check.Entries;
            check.Broken = faultOf(entry, check.Newest ? &*check.Newest : nullptr, chainKey);
            check.Newest = std::move(entry);
            if (check.Broken) return check;
        }
        if (static_cast<std::int64_t>(rows->size()) < chunk) return check;
    }
}

Result<std::vector<AuditEntry>> auditEntries(Session& session, std::int64_t beforeSeq, std::int64_t limit) {
    const std::int64_t below = beforeSeq > 0 ? beforeSeq : std::numeric_limits<std::int64_t>::max();
    auto rows = session.query("SELECT " + std::string(columns) +
                                  " FROM audit_log WHERE seq < ? ORDER BY seq DESC LIMIT ?",
                              {below, std::clamp<std::int64_t>(limit, 1, maxListed)});
    if (!rows) return fail(rows.error());
    std::vector<AuditEntry> entries;
    entries.reserve(rows->size());
    for (const auto& row : *rows) entries.push_back(entryOf(row));
    return entries;
}

} // namespace velkor::server
