#pragma once
// The audit log: who changed what, from where and when, as a chain in which each
// entry carries the hash of the one before it. An entry's hash is an HMAC-SHA256,
// keyed from the server's secret in the data folder, of its own fields and the
// previous hash: someone who can edit the database but cannot read that secret
// cannot edit, remove, reorder or add an entry without verifyAudit noticing.
//
// What a chain cannot tell by itself: entries cut from its end (or the whole log
// emptied) leave a shorter chain that is still whole. Only a newest entry noted
// elsewhere (the line that "audit verify" prints) shows that. Retention prunes
// from the start (pruneAudit); the chain then verifies from the entry after the
// last one pruned, whose hash is kept as the anchor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"

namespace velkor::server {

struct AuditRecord {
    std::string Actor;   // a user's name, or "command line"
    std::string Address; // the peer's IP address, or "local"
    std::string Action;  // a short word: "sign-in", "tenant add", "key create"...
    std::string Detail;  // for people, often a JSON object; never a secret
};

struct AuditEntry {
    std::int64_t Seq = 0; // 1, 2, 3... in the order written
    std::int64_t At = 0;  // Unix seconds, UTC
    std::string Actor;
    std::string Address;
    std::string Action;
    std::string Detail;
    std::string PrevHash; // the entry before's Hash; 64 zeros for the first
    std::string Hash;     // 64 lower-case hex digits
};

// Why verifyAudit stopped at an entry.
enum class AuditFault {
    cutFromStart, // the first entry is not number 1 or names one before it: entries were removed
    gap,          // a number is missing before it: an entry was removed
    unlinked,     // its PrevHash is not the hash of the entry before: removed, replaced or reordered
    altered,      // its hash does not match its fields: edited, or written without the key
};

struct AuditBreak {
    std::int64_t Seq = 0;
    AuditFault Fault = AuditFault::altered;
    std::string Why; // for people
};

// What retention left of the entries it pruned: the last one's number and hash,
// which the first entry kept names as the one before it.
struct AuditAnchor {
    std::int64_t Seq = 0;
    std::string Hash;
    std::int64_t PrunedAt = 0; // when the last prune ran, Unix seconds
};

struct AuditCheck {
    std::int64_t Entries = 0;          // entries read, up to and with the first broken one
    std::optional<AuditEntry> Newest;  // the last entry read
    std::optional<AuditBreak> Broken;  // the first broken entry; none when the chain is whole
    std::optional<AuditAnchor> Pruned; // entries up to its Seq were pruned; the check began after it
};

// The key that chains the log, derived from the server's secret (data_folder.h)
// for this use alone.
[[nodiscard]] std::string auditChainKey(std::string_view serverSecret);

// Appends an entry after the newest one, inside the caller's write transaction,
// so that it stands or falls with the change it records. Two writers never fork
// the chain: appends take a lock for the rest of their transaction, and should
// another writer still take the same number first, this fails with
// errWriteConflict and Database::write runs the caller's work again.
[[nodiscard]] Result<void> appendAudit(Session& session, const AuditRecord& record, std::int64_t now,
                                       std::string_view chainKey);

// Walks the whole log in order, a chunk at a time, and stops at the first broken
// entry. Run it in one read transaction, so that appends beside it do not count.
// After a prune the chain starts from the anchor, which is keyed too: an anchor
// moved past entries that retention kept reads as altered.
[[nodiscard]] Result<AuditCheck> verifyAudit(Session& session, std::string_view chainKey);

// Deletes the oldest entries written before `before` (Unix seconds), at most
// auditPruneBatch of them and never the newest, and keeps the last one deleted as
// the anchor; returns how many. Only a whole stretch of chain is pruned: when an
// entry in it is broken nothing is, and the error names the entry, since pruning
// would erase what shows the tampering.
inline constexpr std::int64_t auditPruneBatch = 5000;
[[nodiscard]] Result<std::int64_t> pruneAudit(Session& session, std::int64_t before, std::int64_t now,
                                              std::string_view chainKey);

// Up to limit entries (at most 1000) numbered below beforeSeq (0: from the
// newest), newest first: a page at a time, each from the last one seen.
[[nodiscard]] Result<std::vector<AuditEntry>> auditEntries(Session& session, std::int64_t beforeSeq,
                                                           std::int64_t limit);

} // namespace velkor::server
