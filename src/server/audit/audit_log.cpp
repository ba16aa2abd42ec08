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

// The first fault of entry e, given the entry before it: for the first entry
// read, the start of the chain (the anchor, or number 0 with the first hash).
std::optional<AuditBreak> faultOf(const AuditEntry& e, const AuditEntry& before, bool first, std::string_view chainKey) {
    const auto broken = [&](AuditFault fault, std::string why) {
        return AuditBreak{.Seq = e.Seq, .Fault = fault, .Why = std::move(why)};
    };
    if (first && (e.Seq != before.Seq + 1 || e.PrevHash != before.Hash)) {
        return broken(AuditFault::cutFromStart,
                      before.Seq == 0 ? "the log starts here, so the entries before it were removed"
                                      : "the pruned entries end at entry " + std::to_string(before.Seq) +
                                            ", so the entries between them and this one were removed");
    }
    if (!first && e.Seq != before.Seq + 1) {
        return broken(AuditFault::gap, "it follows entry " + std::to_string(before.Seq) +
                                           ", so the entries between them were removed");
    }
    if (!first && e.PrevHash != before.Hash) {
        return broken(AuditFault::unlinked,
                      "it does not name the entry before it: entries were removed, replaced or reordered");
    }
    if (e.Hash != entryHash(e, chainKey)) {
        return broken(AuditFault::altered,
                      "its hash does not match its fields: it was edited, or written without the key");
    }
    return std::nullopt;
}

std::string anchorMac(const AuditAnchor& a, std::string_view chainKey) {
    std::string message = "velkor audit anchor 1";
    for (const auto& field : {std::to_string(a.Seq), a.Hash, std::to_string(a.PrunedAt)}) appendField(message, field);
    return hmacHex(chainKey, message);
}

struct StoredAnchor {
    AuditAnchor Anchor;
    std::string Mac;
};

Result<std::optional<StoredAnchor>> storedAnchor(Session& session) {
    auto row = session.one("SELECT seq, hash, pruned_at, mac FROM audit_anchor WHERE id = 1", {});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredAnchor>{};
    const Row& r = **row;
    return std::optional<StoredAnchor>{StoredAnchor{{r.integer(0), r.text(1), r.integer(2)}, r.text(3)}};
}

// Starts check at the anchor, when there is one: Broken when its key does not match.
Result<AuditEntry> chainStart(Session& session, std::string_view chainKey, AuditCheck& check) {
    auto stored = storedAnchor(session);
    if (!stored) return fail(stored.error());
    if (!*stored) return AuditEntry{.Seq = 0, .Hash = firstPrevHash};
    const auto& anchor = (*stored)->Anchor;
    check.Pruned = anchor;
    if ((*stored)->Mac != anchorMac(anchor, chainKey)) {
        check.Broken = AuditBreak{.Seq = anchor.Seq, .Fault = AuditFault::altered,
                                  .Why = "the record of the pruned entries does not match its key: it was edited, "
                                         "or written without the key"};
    }
    return AuditEntry{.Seq = anchor.Seq, .Hash = anchor.Hash};
}

// Reads the entries after start up to number through into check, a chunk at a
// time, and stops at the first broken one.
Result<void> walk(Session& session, std::string_view chainKey, const AuditEntry& start, std::int64_t through,
                  AuditCheck& check) {
    for (;;) {
        const std::int64_t after = check.Newest ? check.Newest->Seq : std::numeric_limits<std::int64_t>::min();
        auto rows = session.query("SELECT " + std::string(columns) +
                                      " FROM audit_log WHERE seq > ? AND seq <= ? ORDER BY seq LIMIT ?",
                                  {after, through, chunk});
        if (!rows) return fail(rows.error());
        for (const auto& row : *rows) {
            auto entry = entryOf(row);
            ++check.Entries;
            check.Broken = faultOf(entry, check.Newest ? *check.Newest : start, !check.Newest, chainKey);
            check.Newest = std::move(entry);
            if (check.Broken) return {};
        }
        if (static_cast<std::int64_t>(rows->size()) < chunk) return {};
    }
}

// The last entry a prune before `before` may take: the entries before the first
// one kept, at most a batch, never the newest; below first when there is none.
Result<std::int64_t> lastPrunable(Session& session, std::int64_t before, std::int64_t first) {
    auto row = session.one("SELECT MAX(seq), (SELECT MIN(seq) FROM audit_log WHERE at >= ?) FROM audit_log", {before});
    if (!row) return fail(row.error());
    const Row& r = **row;
    std::int64_t through = std::min(r.integer(0) - 1, first + auditPruneBatch - 1);
    if (!r.isNull(1)) through = std::min(through, r.integer(1) - 1);
    return through;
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
    // Pruning keeps the newest entry; should the log still be empty after one,
    // the chain goes on from its anchor.
    if (!*last) last = session.one("SELECT seq, hash FROM audit_anchor WHERE id = 1", {});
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
    auto start = chainStart(session, chainKey, check);
    if (!start) return fail(start.error());
    if (check.Broken) return check;
    if (auto walked = walk(session, chainKey, *start, std::numeric_limits<std::int64_t>::max(), check); !walked) {
        return fail(walked.error());
    }
    return check;
}

Result<std::int64_t> pruneAudit(Session& session, std::int64_t before, std::int64_t now, std::string_view chainKey) {
    // Appends read the newest entry under the same lock; two prunes never race.
    if (auto locked = session.lockUntilEnd(appendLock); !locked) return fail(locked.error());
    auto oldest = session.one("SELECT MIN(seq) FROM audit_log", {});
    if (!oldest) return fail(oldest.error());
    if ((*oldest)->isNull(0)) return 0;
    const std::int64_t first = (*oldest)->integer(0);
    auto through = lastPrunable(session, before, first);
    if (!through) return fail(through.error());
    if (*through < first) return 0;
    AuditCheck check;
    auto start = chainStart(session, chainKey, check);
    if (!start) return fail(start.error());
    if (!check.Broken) {
        if (auto walked = walk(session, chainKey, *start, *through, check); !walked) return fail(walked.error());
    }
    if (check.Broken) {
        return fail("audit entry " + std::to_string(check.Broken->Seq) + " is broken (" + check.Broken->Why +
                    "); nothing is pruned until the log is looked at");
    }
    if (!check.Newest || check.Newest->Seq != *through) return fail("the audit log changed while it was pruned");
    AuditAnchor anchor{.Seq = *through, .Hash = check.Newest->Hash, .PrunedAt = now};
    if (auto gone = session.exec("DELETE FROM audit_log WHERE seq <= ?", {anchor.Seq}); !gone) return fail(gone.error());
    auto kept = session.exec("INSERT INTO audit_anchor (id, seq, hash, pruned_at, mac) VALUES (1, ?, ?, ?, ?) "
                             "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, hash = excluded.hash, "
                             "pruned_at = excluded.pruned_at, mac = excluded.mac",
                             {anchor.Seq, anchor.Hash, anchor.PrunedAt, anchorMac(anchor, chainKey)});
    if (!kept) return fail(kept.error());
    return anchor.Seq - first + 1;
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
