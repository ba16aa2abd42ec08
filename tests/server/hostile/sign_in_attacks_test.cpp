// The real server against attacks on the panel's sign-in, on both engines (the
// suite's engines are named in hostile_test.cpp): guesses sent all at once, a
// flood of sign-ins that each cost a password hash, one address trying too often,
// and a stranger guessing an admin's name while the admin signs in elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "hostile_fixture.h"
#include "server/panel/accounts.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

struct Guess {
    std::string Name;
    std::string Password;
    std::string From; // the local address it is sent from
    std::string Code = "";
};

// Every guess at once, each on a connection of its own; the replies in order.
// Each answer is awaited long: on a busy machine, and under the sanitizers, a
// flood's attempts wait their turn at the one SQLite writer for well over the
// usual limit, and what is checked here is what they are answered, not how soon.
std::vector<Reply> allAtOnce(int port, const std::vector<Guess>& guesses) {
    std::vector<Reply> replies(guesses.size());
    {
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < guesses.size(); ++i) {
            senders.emplace_back([&, i] {
                const auto& g = guesses[i];
                replies[i] = exchange(port, "POST", "/panel/api/signin",
                                      json::write({{"name", g.Name}, {"password", g.Password}, {"code", g.Code}}),
                                      {{"Content-Type", "application/json"}}, g.From, std::chrono::seconds(150));
            });
        }
    }
    return replies;
}

// The resident memory of a process in KiB, 0 when it cannot be read.
std::int64_t residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return 0;
}

Reply signInFrom(Hostile& test, const std::string& name, const std::string& password, const std::string& from,
                 const std::string& code = "") {
    const auto body = json::write({{"name", name}, {"password", password}, {"code", code}});
    return exchange(test.server.port(), "POST", "/panel/api/signin", body, {{"Content-Type", "application/json"}}, from);
}

// The same, once the address's budget lets it through (as long as Retry-After
// says, within a generous bound).
Reply signInWhenLetFrom(Hostile& test, const std::string& name, const std::string& password, const std::string& from,
                        const std::string& code) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto reply = signInFrom(test, name, password, from, code);
    while (reply.Status == 429 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(std::clamp(std::atoi(reply.header("Retry-After").c_str()), 1, 5)));
        reply = signInFrom(test, name, password, from, code);
    }
    return reply;
}

// Whether name's account is locked for address, as its row in the database says.
bool lockedFor(server::Database& db, const std::string& name, const std::string& address) {
    bool locked = false;
    auto read = db.read([&](server::Session& s) -> Result<void> {
        auto row = s.one("SELECT f.locked_until FROM sign_in_failures f JOIN users u ON u.id = f.user_id "
                         "WHERE u.name = ? AND f.address = ?",
                         {name, address});
        if (!row) return fail(row.error());
        locked = *row && (*row)->integer(0) > std::time(nullptr);
        return {};
    });
    if (!read) throw std::runtime_error(read.error().text());
    return locked;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_P(Hostile, GuessesSentAtOnceMeetTheLockAndTheRightPasswordAmongThemIsRefused) {
    // Far more than the failures a lock allows, and one fewer than the address's
    // budget, so that the right password sent among them still reaches the lock.
    std::vector<Guess> guesses;
    for (int i = 0; i < 19; ++i) guesses.push_back({"dana", "guess " + std::to_string(i), "127.0.0.2"});
    std::vector<Reply> replies;
    std::jthread burst([&] { replies = allAtOnce(server.port(), guesses); });
    // The right password goes once the guesses have locked the account, while the
    // rest of them are still being answered. Sent before, it would rightly be let
    // in: it would be one of the attempts the lock allows.
    auto db = server::openDatabase(database.url());
    ASSERT_TRUE(db) << db.error().text();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!lockedFor(**db, "dana", "127.0.0.2") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Asked again while the server says it is busy hashing the burst's guesses.
    const auto right = signInWhenLetFrom(*this, "dana", "correct horse battery", "127.0.0.2", nextCode("dana", false));
    burst.join();
    EXPECT_EQ(right.Status, 403) << right.Body;
    EXPECT_TRUE(right.header("Set-Cookie").empty());
    int refused = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(replies[i].Status == 403 || replies[i].Status == 429) << i << ": " << replies[i].Status << " "
                                                                         << replies[i].Body;
        EXPECT_TRUE(replies[i].header("Set-Cookie").empty()) << i;
        refused += replies[i].Status == 403;
    }
    EXPECT_GT(refused, 0) << "some reached the password check";
    EXPECT_EQ(signInWhenLetFrom(*this, "dana", "correct horse battery", "127.0.0.2", nextCode("dana", false)).Status, 403)
        << "the account stays locked for that address";
    EXPECT_EQ(signInFrom(*this, "dana", "correct horse battery", "127.0.0.3", nextCode("dana")).Status, 200)
        << "and only for it";
    // However many came at once, no more were checked against the password than
    // a lock allows.
    const auto log = server.stop();
    EXPECT_LE(occurrences(log, "sign-in failed: user=\"dana\" address=127.0.0.2\n"), static_cast<std::size_t>(server::maxFailedSignIns)) << log;
    EXPECT_GE(occurrences(log, "sign-in locked: user=\"dana\" address=127.0.0.2\n"), 1u) << log;
}

TEST_P(Hostile, AFloodOfSignInsCostsBoundedMemory) {
    const int pid = server.processId();
    ASSERT_GT(pid, 0);
    const auto before = residentKiB(pid);
    ASSERT_GT(before, 0);
    std::vector<Guess> guesses;
    for (int i = 0; i < 400; ++i) {
        // Many addresses, so that no address's budget is what turns them away.
        const auto from = "127.0.1." + std::to_string(1 + i % 200);
        guesses.push_back({i % 2 ? "nobody " + std::to_string(i) : "eli", "guess " + std::to_string(i), from});
    }
    std::atomic<bool> flooding = true;
    std::atomic<std::int64_t> peak = before;
    std::jthread watcher([&] {
        while (flooding) {
            peak = std::max<std::int64_t>(peak, residentKiB(pid));
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto replies = allAtOnce(server.port(), guesses);
    flooding = false;
    watcher.join();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& r = replies[i];
        EXPECT_TRUE(r.Status == 403 || r.Status == 429) << i << ": " << r.Status << " " << r.Body;
        if (r.Status == 429) {
            EXPECT_FALSE(r.header("Retry-After").empty()) << i;
            EXPECT_NE(r.Json.value("error", "").find("נסו שוב"), std::string::npos) << r.Body;
        }
    }
    // Unbounded, 400 hashes at 64 MiB each took gigabytes; a few at a time, with the
    // sanitizers' own keeping of freed memory, stay far below this.
    EXPECT_LT(peak - before, 768 * 1024) << "KiB grown: " << peak - before << " (from " << before << ")";
    EXPECT_EQ(signInFrom(*this, "dana", "correct horse battery", "127.0.0.9", nextCode("dana")).Status, 200)
        << "served after the flood";
}

TEST_P(Hostile, AnAddressThatTriesTooOftenIsHeldBackAndOthersAreNot) {
    std::vector<Guess> guesses;
    // As many as the listener keeps open from one address at once.
    for (int i = 0; i < 32; ++i) guesses.push_back({"nobody", "guess " + std::to_string(i), "127.0.0.4"});
    const auto replies = allAtOnce(server.port(), guesses);
    int heldBack = 0;
    for (const auto& r : replies) {
        ASSERT_TRUE(r.Status == 403 || r.Status == 429) << r.Status << " " << r.Body;
        if (r.Json.value("error", "").find("מכתובת זו") == std::string::npos) continue;
        ++heldBack;
        EXPECT_EQ(r.Status, 429);
        EXPECT_GT(std::stoi(r.header("Retry-After").empty() ? "0" : r.header("Retry-After")), 0) << r.Head;
    }
    // Twenty at once are the address's budget; a few more may have been earned
    // while the rest arrived.
    EXPECT_GE(heldBack, 8);
    EXPECT_EQ(signInFrom(*this, "eli", "correct horse battery", "127.0.0.5", nextCode("eli")).Status, 200)
        << "another address is not";
    const auto log = server.stop();
    EXPECT_NE(log.find("sign-in throttled: address=127.0.0.4\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess "), std::string::npos) << "no password is logged";
}

TEST_P(Hostile, AStrangerGuessingTheAdminsNameDoesNotKeepTheAdminOut) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(signInFrom(*this, "dana", "guess", "127.0.0.6").Status, 403) << i;
    EXPECT_EQ(signInFrom(*this, "dana", "correct horse battery", "127.0.0.6", nextCode("dana", false)).Status, 403)
        << "locked for the stranger, the right code too";
    const auto admin = signInFrom(*this, "dana", "correct horse battery", "127.0.0.7", nextCode("dana"));
    EXPECT_EQ(admin.Status, 200) << admin.Body;
    EXPECT_EQ(admin.Json["user"]["role"], "admin");
    // Failures are audited under the account's name when it exists, else as unknown.
    const auto typedTheOtherWay = json::write({{"name", "correct horse battery"}, {"password", "dana"}});
    EXPECT_EQ(exchange(server.port(), "POST", "/panel/api/signin", typedTheOtherWay,
                       {{"Content-Type", "application/json"}}, "127.0.0.8")
                  .Status,
              403);
    const auto entries = cliJson({"audit", "list", "--limit", "3"});
    ASSERT_EQ(entries.size(), 3u);
    // Newest first.
    EXPECT_EQ(entries[0]["actor"], "unknown");
    EXPECT_EQ(entries[0]["action"], "sign-in failed");
    EXPECT_EQ(entries[1]["action"], "sign-in");
    EXPECT_EQ(entries[2]["actor"], "dana");
    EXPECT_EQ(entries[2]["action"], "sign-in failed");
    EXPECT_EQ(cli({"audit", "list", "--limit", "100"}).find("correct horse"), std::string::npos);
}

} // namespace
} // namespace velkor::test
