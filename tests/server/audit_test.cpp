// The audit log: a chain that shows an edited, removed, reordered or forged
// entry, that concurrent writers never fork, and the command line's changes in
// it without their secrets.

#include <chrono>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "server/audit/audit_log.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

class Audit : public ServerTest {
public:
    // Entry i records actor "user i", at now + i.
    void appendEntries(int count) {
        for (int i = 1; i <= count; ++i) {
            const AuditRecord record{.Actor = "user " + std::to_string(i), .Address = "192.0.2." + std::to_string(i),
                                     .Action = "tenant add", .Detail = R"({"tenant":"t)" + std::to_string(i) + "\"}"};
            auto appended = db->write([&](Session& s) { return appendAudit(s, record, now + i, key); });
            ASSERT_TRUE(appended) << appended.error().text();
        }
    }

    AuditCheck verified(const std::string& withKey) {
        AuditCheck check;
        inRead([&](Session& s) -> Result<void> {
            auto checked = verifyAudit(s, withKey);
            if (!checked) return fail(checked.error());
            check = std::move(*checked);
            return {};
        });
        return check;
    }

    std::vector<AuditEntry> listed(std::int64_t beforeSeq, std::int64_t limit) {
        std::vector<AuditEntry> entries;
        inRead([&](Session& s) -> Result<void> {
            auto found = auditEntries(s, beforeSeq, limit);
            if (!found) return fail(found.error());
            entries = std::move(*found);
            return {};
        });
        return entries;
    }

    void change(const Work& work) {
        auto done = db->write(work);
        ASSERT_TRUE(done) << done.error().text();
    }

    // Every text of the audit table.
    std::string everythingAudited() {
        std::string all;
        inRead([&](Session& s) -> Result<void> {
            auto rows = s.query("SELECT * FROM audit_log", {});
            if (!rows) return fail(rows.error());
            for (const auto& row : *rows) {
                for (std::size_t c = 0; c < row.values.size(); ++c) all += row.text(c) + "\n";
            }
            return {};
        });
        return all;
    }

    std::string key = auditChainKey(secret);
};
VELKOR_ON_BOTH_ENGINES(Audit);

TEST_P(Audit, AChainOfEntriesVerifiesWholeAndListsNewestFirst) {
    EXPECT_FALSE(verified(key).Broken) << "an empty log is whole";
    appendEntries(5);
    const auto check = verified(key);
    EXPECT_FALSE(check.Broken) << check.Broken->Why;
    EXPECT_EQ(check.Entries, 5);
    const auto all = listed(0, 100);
    ASSERT_EQ(all.size(), 5U);
    ASSERT_TRUE(check.Newest);
    EXPECT_EQ(check.Newest->Hash, all.front().Hash);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = all[i];
        const auto n = static_cast<std::int64_t>(all.size() - i);
        EXPECT_EQ(e.Seq, n);
        EXPECT_EQ(e.At, now + n);
        EXPECT_EQ(e.Actor, "user " + std::to_string(n));
        EXPECT_EQ(e.Address, "192.0.2." + std::to_string(n));
        EXPECT_EQ(e.Detail, R"({"tenant":"t)" + std::to_string(n) + "\"}");
        EXPECT_EQ(e.PrevHash, i + 1 < all.size() ? all[i + 1].Hash : std::string(64, '0'));
        EXPECT_EQ(e.Hash.size(), 64U);
        EXPECT_EQ(e.Hash.find_first_not_of("0123456789abcdef"), std::string::npos) << e.Hash;
    }
    const auto page = listed(4, 2);
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(page[0].Seq, 3);
    EXPECT_EQ(page[1].Seq, 2);
}

TEST_P(Audit, EachTamperingIsFoundAtItsEntryWithItsReason) {
    struct Case {
        const char* name;
        std::function<Result<void>(Session&)> tamper;
        std::int64_t seq; // 0: the chain still reads whole
        AuditFault fault;
    };
    const auto sql = [](std::string statement, Params params = {}) {
        return [statement, params](Session& s) { return s.exec(statement, params); };
    };
    const std::string otherHash(64, 'a');
    const std::vector<Case> cases = {
        {"edit a detail", sql("UPDATE audit_log SET detail = ? WHERE seq = 3", {R"({"tenant":"nobody"})"}), 3,
         AuditFault::altered},
        {"edit an actor", sql("UPDATE audit_log SET actor = ? WHERE seq = 2", {"user 1"}), 2, AuditFault::altered},
        {"edit a time", sql("UPDATE audit_log SET at = at - ? WHERE seq = 4", {std::int64_t{3600}}), 4,
         AuditFault::altered},
        {"edit an action", sql("UPDATE audit_log SET action = ? WHERE seq = 5", {"tenant list"}), 5,
         AuditFault::altered},
        {"change a hash", sql("UPDATE audit_log SET hash = ? WHERE seq = 3", {otherHash}), 3, AuditFault::altered},
        {"change a link", sql("UPDATE audit_log SET prev_hash = ? WHERE seq = 3", {otherHash}), 3,
         AuditFault::unlinked},
        {"delete a middle entry", sql("DELETE FROM audit_log WHERE seq = 3"), 4, AuditFault::gap},
        {"delete the first entry", sql("DELETE FROM audit_log WHERE seq = 1"), 2, AuditFault::cutFromStart},
        {"delete the first two", sql("DELETE FROM audit_log WHERE seq <= 2"), 3, AuditFault::cutFromStart},
        {"swap two entries",
         [](Session& s) -> Result<void> {
             for (const char* step : {"UPDATE audit_log SET seq = -2 WHERE seq = 2",
                                      "UPDATE audit_log SET seq = 2 WHERE seq = 3",
                                      "UPDATE audit_log SET seq = 3 WHERE seq = -2"}) {
                 if (auto ok = s.exec(step, {}); !ok) return ok;
             }
             return {};
         },
         2, AuditFault::unlinked},
        {"append a forged entry",
         [this](Session& s) {
             return appendAudit(s, {"admin", "local", "user add", "{}"}, now, auditChainKey("a guessed secret"));
         },
         6, AuditFault::altered},
        {"renumber a forged entry into a gap",
         [this](Session& s) -> Result<void> {
             if (auto ok = s.exec("DELETE FROM audit_log WHERE seq >= 3", {}); !ok) return ok;
             if (auto ok = appendAudit(s, {"admin", "local", "user add", "{}"}, now, "wrong key"); !ok) return ok;
             return appendAudit(s, {"admin", "local", "user add", "{}"}, now, key);
         },
         3, AuditFault::altered},
        // What a chain cannot tell by itself: a log cut back at its end.
        {"delete the newest entry", sql("DELETE FROM audit_log WHERE seq = 5"), 0, AuditFault::altered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change([](Session& s) { return s.exec("DELETE FROM audit_log", {}); });
        appendEntries(5);
        ASSERT_FALSE(verified(key).Broken);
        change(c.tamper);
        const auto check = verified(key);
        if (c.seq == 0) {
            EXPECT_FALSE(check.Broken);
            continue;
        }
        ASSERT_TRUE(check.Broken);
        EXPECT_EQ(check.Broken->Seq, c.seq);
        EXPECT_EQ(check.Broken->Fault, c.fault) << check.Broken->Why;
        EXPECT_FALSE(check.Broken->Why.empty());
    }
}

// Longer than the chunks verifyAudit reads at once (500 entries): the links
// between chunks count as much as those within one. Each tampering breaks an
// earlier entry than the one before, which then is the first broken.
TEST_P(Audit, AChainLongerThanAChunkIsCheckedAcrossChunks) {
    constexpr std::int64_t length = 1001;
    change([&](Session& s) -> Result<void> {
        for (std::int64_t i = 1; i <= length; ++i) {
            const AuditRecord record{"user", "local", "job add", std::to_string(i)};
            if (auto ok = appendAudit(s, record, now + i, key); !ok) return ok;
        }
        return {};
    });
    const auto whole = verified(key);
    EXPECT_FALSE(whole.Broken) << whole.Broken->Why;
    EXPECT_EQ(whole.Entries, length);
    ASSERT_TRUE(whole.Newest);
    EXPECT_EQ(whole.Newest->Seq, length);
    struct Case {
        const char* statement;
        std::int64_t seq;
        AuditFault fault;
    };
    const std::vector<Case> cases = {
        {"UPDATE audit_log SET detail = action WHERE seq = 1001", 1001, AuditFault::altered},
        {"DELETE FROM audit_log WHERE seq = 1000", 1001, AuditFault::gap},
        {"DELETE FROM audit_log WHERE seq = 501", 502, AuditFault::gap},
        {"UPDATE audit_log SET prev_hash = hash WHERE seq = 500", 500, AuditFault::unlinked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        change([&](Session& s) { return s.exec(c.statement, {}); });
        const auto check = verified(key);
        ASSERT_TRUE(check.Broken);
        EXPECT_EQ(check.Broken->Seq, c.seq);
        EXPECT_EQ(check.Broken->Fault, c.fault) << check.Broken->Why;
    }
}

TEST_P(Audit, AChainKeyedByAnotherSecretIsRefused) {
    appendEntries(3);
    const auto otherKey = auditChainKey(std::string(64, '7'));
    EXPECT_NE(otherKey, key);
    EXPECT_EQ(key, auditChainKey(secret)) << "the key is the secret's alone, every time";
    EXPECT_EQ(key.find(secret), std::string::npos) << "the secret itself is not the key";
    for (const auto& wrong : {otherKey, std::string(), secret}) {
        const auto check = verified(wrong);
        ASSERT_TRUE(check.Broken);
        EXPECT_EQ(check.Broken->Seq, 1);
        EXPECT_EQ(check.Broken->Fault, AuditFault::altered);
    }
}

// Writers on several connections (PostgreSQL) or queued for one (SQLite) each
// get a number of their own: the chain holds every entry once and stays whole.
TEST_P(Audit, ConcurrentAppendsLeaveOneWholeChain) {
    constexpr int writers = 4;
    constexpr int each = 25;
    std::latch together(writers);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            together.arrive_and_wait();
            for (int i = 0; i < each && errors[w].empty(); ++i) {
                const AuditRecord record{.Actor = "writer " + std::to_string(w), .Address = "local",
                                         .Action = "job add", .Detail = std::to_string(i)};
                auto appended = db->write([&](Session& s) { return appendAudit(s, record, now, key); });
                if (!appended) errors[w] = appended.error().text();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");
    const auto check = verified(key);
    EXPECT_FALSE(check.Broken) << check.Broken->Why;
    EXPECT_EQ(check.Entries, writers * each);
    std::set<std::string> seen;
    for (const auto& e : listed(0, writers * each)) seen.insert(e.Actor + "/" + e.Detail);
    std::set<std::string> expected;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < each; ++i) expected.insert("writer " + std::to_string(w) + "/" + std::to_string(i));
    }
    EXPECT_EQ(seen, expected);
}

// Should a writer take the next number without the lock (an older server, a
// hand-made row), the append that meets it does not fail its caller: it hears
// errWriteConflict, and the engine runs the caller's work again after the other.
// Only PostgreSQL has writers on several connections.
TEST(AuditOnPostgres, AnAppendThatMeetsATakenNumberRunsAgain) {
    TestDatabase scratch(Engine::postgres);
    auto opened = openDatabase(scratch.url());
    ASSERT_TRUE(opened) << opened.error().text();
    auto& db = **opened;
    const auto key = auditChainKey(std::string(64, '5'));
    std::latch inserted(1);
    std::latch appenderWaits(1);
    std::thread other([&] {
        auto done = db.write([&](Session& s) -> Result<void> {
            auto ok = s.exec("INSERT INTO audit_log (seq, at, actor, address, action, detail, prev_hash, hash) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             {std::int64_t{1}, std::int64_t{0}, "other", "local", "tenant add", "{}",
                              std::string(64, '0'), std::string(64, 'b')});
            inserted.count_down();
            appenderWaits.wait();
            return ok;
        });
        EXPECT_TRUE(done) << done.error().text();
    });
    inserted.wait();
    int runs = 0;
    std::thread appender([&] {
        auto done = db.write([&](Session& s) {
            ++runs;
            return appendAudit(s, {"command line", "local", "job add", "{}"}, 1, key);
        });
        EXPECT_TRUE(done) << done.error().text();
    });
    // The other commits only once the append waits on its uncommitted row (looked
    // for during at most a minute: the append would have gone wrong).
    bool waiting = false;
    for (int look = 0; look < 12'000 && !waiting; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto looked = db.read([&](Session& s) -> Result<void> {
            auto row = s.one("SELECT COUNT(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                             "WHERE NOT l.granted AND a.datname = current_database()",
                             {});
            if (!row) return fail(row.error());
            waiting = (*row)->integer(0) > 0;
            return {};
        });
        if (!looked) ADD_FAILURE() << looked.error().text();
        if (!looked) break;
    }
    EXPECT_TRUE(waiting);
    appenderWaits.count_down();
    other.join();
    appender.join();
    EXPECT_EQ(runs, 2);
    std::vector<AuditEntry> entries;
    ASSERT_TRUE(db.read([&](Session& s) -> Result<void> {
        auto found = auditEntries(s, 0, 10);
        if (!found) return fail(found.error());
        entries = std::move(*found);
        return {};
    }));
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].Seq, 2);
    EXPECT_EQ(entries[0].Action, "job add");
    EXPECT_EQ(entries[0].PrevHash, std::string(64, 'b')) << "it goes on from the other's entry";
}

// Each change on the command line leaves one entry, written with the change, that
// names it without the secrets that came with it.
TEST_P(Audit, CommandLineChangesAreAuditedWithoutTheirSecrets) {
    const auto package = dir.file("lan.exe");
    ASSERT_TRUE(platform::writeFile(package, "MZ installer"));
    const std::string password = "correct horse battery";
    typedPassword = password;
    std::vector<std::string> secrets = {password};
    struct Case {
        std::vector<std::string> args;
        std::string action;
        std::string detailPart;
    };
    std::string keyShown;
    std::string packageID = "0";
    const auto steps = [&]() -> std::vector<Case> {
        return {
            {{"tenant", "add", "acme"}, "tenant add", R"("tenant":"acme")"},
            {{"key", "create", "--tenant", "acme", "--max-uses", "3", "--quarantine"}, "key create",
             R"({"tenant":"acme","expiresDays":null,"maxUses":3,"quarantine":true})"},
            {{"tenant", "bootstrap", "acme", "on"}, "tenant bootstrap", R"("bootstrap":"on")"},
            {{"user", "add", "eli", "--role", "technician", "--tenant", "acme"}, "user add",
             R"({"name":"eli","role":"technician","tenants":["acme"]})"},
            {{"package", "add", package, "--name", "LAN", "--class", "NET", "--version", "2.0", "--type", "exe",
              "--hwid", "PCI\\VEN_8086"},
             "package add", R"("name":"LAN")"},
            {{"package", "withdraw", packageID}, "package withdraw", R"({"id":)" + packageID + "}"},
            {{"machine", "approve", "m-1"}, "machine approve", R"({"machine":"m-1","number":)"},
            {{"job", "add", "--machine", "m-1", "--scan"}, "job add", R"("scan":true)"},
            {{"machine", "revoke", "m-1"}, "machine revoke", R"("tenant":"acme")"},
            {{"key", "revoke", keyShown}, "key revoke", R"("tenant":"acme")"},
        };
    };
    for (std::size_t step = 0; step < steps().size(); ++step) {
        const auto c = steps()[step]; // made again: later steps name what earlier ones printed
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto ran = run(c.args);
        ASSERT_EQ(ran.Code, 0) << ran.Err;
        if (c.action == "key create") {
            keyShown = ran.Out.substr(0, ran.Out.find('\n'));
            secrets.push_back(keyShown);
            secrets.push_back(enrolled(keyShown, "m-1"));
        }
        if (c.action == "package add") packageID = ran.Out.substr(0, ran.Out.find('\n'));
        const auto newest = json::parse(run({"audit", "list", "--limit", "1", "--json"}).Out);
        ASSERT_TRUE(newest && newest->size() == 1);
        const auto& entry = (*newest)[0];
        EXPECT_EQ(entry["seq"], static_cast<std::int64_t>(step + 1));
        EXPECT_EQ(entry["at"], now);
        EXPECT_EQ(entry["actor"], "command line");
        EXPECT_EQ(entry["address"], "local");
        EXPECT_EQ(entry["action"], c.action);
        EXPECT_NE(entry["detail"].get<std::string>().find(c.detailPart), std::string::npos) << entry["detail"];
    }
    const auto bootstrapKey = send("GET", "/api/bootstrap.php").Body.value("enrollKey", "");
    secrets.push_back(bootstrapKey);

    const auto refused = run({"tenant", "add", "acme"});
    EXPECT_EQ(refused.Code, 1);
    const auto verify = run({"audit", "verify"});
    EXPECT_EQ(verify.Code, 0) << verify.Out << verify.Err;
    const auto whole = "audit log: " + std::to_string(steps().size()) + " entries, the chain is whole\n";
    EXPECT_TRUE(verify.Out.starts_with(whole))
        << verify.Out << "a refused change leaves no entry";

    const auto audited = everythingAudited();
    for (const auto& s : secrets) {
        ASSERT_GE(s.size(), 20U) << s;
        EXPECT_EQ(audited.find(s), std::string::npos) << s;
    }
}

TEST_P(Audit, VerifyOnTheCommandLineNamesTheFirstBrokenEntry) {
    for (const char* tenant : {"acme", "beta", "gamma"}) ASSERT_EQ(run({"tenant", "add", tenant}).Code, 0);
    const auto text = run({"audit", "list"});
    EXPECT_EQ(text.Code, 0);
    EXPECT_TRUE(text.Out.starts_with("3\t")) << text.Out;
    EXPECT_NE(text.Out.find("\tcommand line\tlocal\ttenant add\t{\"tenant\":\"gamma\"}\n"), std::string::npos)
        << text.Out;
    const auto whole = run({"audit", "verify"});
    EXPECT_EQ(whole.Code, 0);
    EXPECT_TRUE(whole.Out.starts_with("audit log: 3 entries, the chain is whole\nnewest entry: 3 ")) << whole.Out;

    change([](Session& s) {
        return s.exec("UPDATE audit_log SET detail = ? WHERE seq = 2", {R"({"tenant":"zeta"})"});
    });
    const auto broken = run({"audit", "verify"});
    EXPECT_EQ(broken.Code, 1);
    EXPECT_TRUE(broken.Out.starts_with("audit log: entry 2 is broken: its hash does not match its fields"))
        << broken.Out;

    const auto elsewhere = run({"audit", "verify", "--data", dir.file("another")});
    EXPECT_EQ(elsewhere.Code, 1);
    EXPECT_NE(elsewhere.Err.find("no server secret"), std::string::npos) << elsewhere.Err;
    EXPECT_EQ(run({"audit", "list", "--limit", "0"}).Code, 1);
}

} // namespace
} // namespace velkor::test
