// The audit log on the command line: its check and its listing.

#include <ostream>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/fs.h"
#include "server/audit/audit_log.h"
#include "server/cli/command_env.h"
#include "server/views/json_forms.h"

namespace velkor::server {
namespace {

constexpr std::int64_t listedByDefault = 50;

void printEntry(std::ostream& out, const AuditEntry& e) {
    out << e.Seq << "\t" << formatRFC3339(Timestamp{.seconds = e.At}) << "\t" << terminalField(e.Actor) << "\t"
        << terminalField(e.Address) << "\t" << terminalField(e.Action) << "\t" << terminalField(e.Detail) << "\n";
}

// Where the check began: after a prune, at the entry after the anchor.
void printPruned(std::ostream& out, const AuditCheck& check) {
    if (!check.Pruned) {
        out << "verified from entry 1\n";
        return;
    }
    out << "verified from entry " << check.Pruned->Seq + 1 << " (entries up to " << check.Pruned->Seq
        << " pruned, the last time at " << formatRFC3339(Timestamp{.seconds = check.Pruned->PrunedAt}) << ")\n";
}

} // namespace

int auditVerify(const CommandEnv& env) {
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    // A secret made now could not have keyed the log: every entry would read as forged.
    if (!platform::fileSize(folder->secretFile())) {
        return failed(env, Error("there is no server secret in " + folder->Path +
                                 "; --data names the folder of the server that writes the log"));
    }
    auto key = env.auditKey();
    if (!key) return failed(env, key.error());
    auto db = env.database();
    if (!db) return failed(env, db.error());
    AuditCheck check;
    auto read = (*db)->read([&](Session& session) -> Result<void> {
        auto checked = verifyAudit(session, *key);
        if (!checked) return fail(checked.error());
        check = std::move(*checked);
        return {};
    });
    if (!read) return failed(env, read.error());
    if (check.Broken) {
        env.Out << "audit log: entry " << check.Broken->Seq << " is broken: " << check.Broken->Why << "\n";
        printPruned(env.Out, check);
        return 1;
    }
    env.Out << "audit log: " << check.Entries << (check.Entries == 1 ? " entry" : " entries")
            << ", the chain is whole\n";
    // Entries cut from the end leave a whole chain: the newest, noted elsewhere, shows it.
    if (check.Newest) env.Out << "newest entry: " << check.Newest->Seq << " " << check.Newest->Hash << "\n";
    printPruned(env.Out, check);
    return 0;
}

int auditList(const CommandEnv& env) {
    std::int64_t limit = listedByDefault;
    if (const auto text = env.Args.value("--limit")) {
        auto n = positiveNumber("--limit", *text);
        if (!n) return failed(env, n.error());
        limit = *n;
    }
    auto db = env.database();
    if (!db) return failed(env, db.error());
    std::vector<AuditEntry> entries;
    auto read = (*db)->read([&](Session& session) -> Result<void> {
        auto listed = auditEntries(session, 0, limit);
        if (!listed) return fail(listed.error());
        entries = std::move(*listed);
        return {};
    });
    if (!read) return failed(env, read.error());
    if (env.Args.flag("--json")) {
        env.Out << json::writeIndented(json::encode(entries, json::emptyAsArray)) << "\n";
        return 0;
    }
    for (const auto& e : entries) printEntry(env.Out, e);
    return 0;
}

} // namespace velkor::server
