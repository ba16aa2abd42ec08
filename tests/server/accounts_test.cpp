// The support team's accounts: made on the command line, signed in with
// Argon2id-hashed passwords, locked after repeated failures.

#include <chrono>
#include <thread>

#include "server/core/refusal.h"
#include "server/fleet/tenants.h"
#include "server/panel/accounts.h"
#include "server/panel/passwords.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

class Accounts : public ServerTest {
public:
    void SetUp() override {
        ASSERT_EQ(run({"tenant", "add", "acme"}).Code, 0);
        ASSERT_EQ(run({"tenant", "add", "beta"}).Code, 0);
    }

    CommandRun addUser(std::vector<std::string> args, std::string password = "correct horse") {
        typedPassword = std::move(password);
        args.insert(args.begin(), {"user", "add"});
        return run(args);
    }

    Result<User> signInAs(const std::string& name, const std::string& password,
                          const std::string& address = "203.0.113.9") {
        return signIn(*db, gate, {.Name = name, .Password = password, .Address = address}, now, noSecondFactor);
    }

    HashGate gate;
    // The second factor has tests of its own (authenticators_test.cpp, panel_test.cpp).
    SecondFactor noSecondFactor = [](Session&, const User&) -> Result<bool> { return true; };
};
VELKOR_ON_BOTH_ENGINES(Accounts);

TEST_P(Accounts, AddedOnTheCommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        std::string password;
        int code;
        std::string errPart;
    };
    const std::vector<Case> cases = {
        {{"dana", "--role", "admin"}, "correct horse", 0, ""},
        {{"dana", "--role", "admin"}, "correct horse", 1, "already"},
        {{"eli", "--role", "technician", "--tenant", "acme"}, "battery staple", 0, ""},
        {{"noa", "--role", "technician"}, "battery staple", 1, "--tenant"},
        {{"noa", "--role", "owner"}, "battery staple", 1, "admin or technician"},
        {{"noa", "--role", "technician", "--tenant", "gamma"}, "battery staple", 1, "no tenant named gamma"},
        {{"noa", "--role", "admin"}, "short", 1, "at least 10"},
        {{"no a", "--role", "admin"}, "battery staple", 1, "without spaces"},
        {{"noa"}, "battery staple", 1, "admin or technician"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto ran = addUser(c.args, c.password);
        EXPECT_EQ(ran.Code, c.code) << ran.Err;
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << ran.Err;
        EXPECT_EQ(ran.Out, "") << "a password is never echoed";
    }
    typedPassword.reset();
    const auto noInput = run({"user", "add", "ori", "--role", "admin"});
    EXPECT_EQ(noInput.Code, 1);
    EXPECT_NE(noInput.Err.find("no password"), std::string::npos);
}

TEST_P(Accounts, PasswordsAreStoredOnlyAsArgon2idHashes) {
    ASSERT_EQ(addUser({"dana", "--role", "admin"}, "correct horse battery").Code, 0);
    std::string stored;
    inRead([&](Session& s) -> Result<void> {
        auto row = s.one("SELECT password_hash FROM users WHERE name = 'dana'", {});
        if (!row) return fail(row.error());
        stored = (*row)->text(0);
        return {};
    });
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_TRUE(passwordMatches(stored, "correct horse battery"));
    EXPECT_FALSE(passwordMatches(stored, "correct horse batterY"));
    EXPECT_FALSE(passwordMatches("not a hash", "correct horse battery"));
}

TEST_P(Accounts, SignInAndWhatEachRoleMayManage) {
    ASSERT_EQ(addUser({"dana", "--role", "admin", "--tenant", "acme"}).Code, 0);
    ASSERT_EQ(addUser({"eli", "--role", "technician", "--tenant", "beta", "--tenant", "beta"}).Code, 0);
    auto admin = signInAs("dana", "correct horse");
    ASSERT_TRUE(admin) << admin.error().text();
    EXPECT_TRUE(admin->admin());
    auto technician = signInAs("eli", "correct horse");
    ASSERT_TRUE(technician) << technician.error().text();
    std::int64_t acme = 0, beta = 0;
    inRead([&](Session& s) -> Result<void> {
        acme = tenantNamed(s, "acme")->ID;
        beta = tenantNamed(s, "beta")->ID;
        return {};
    });
    EXPECT_TRUE(admin->mayManage(acme));
    EXPECT_TRUE(admin->mayManage(beta)) << "an admin sees every tenant, whatever was named";
    EXPECT_FALSE(technician->mayManage(acme));
    EXPECT_TRUE(technician->mayManage(beta));
    EXPECT_EQ(technician->TenantIDs.size(), 1u);
}

TEST_P(Accounts, FailuresLockTheAccountAndEveryRefusalReadsTheSame) {
    ASSERT_EQ(addUser({"dana", "--role", "admin"}).Code, 0);
    const auto unknown = signInAs("nobody", "correct horse");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(errForbidden));
    for (std::int64_t i = 1; i < maxFailedSignIns; ++i) {
        const auto wrong = signInAs("dana", "wrong " + std::to_string(i));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().text(), unknown.error().text()) << "a wrong password tells no more than an unknown name";
    }
    EXPECT_TRUE(signInAs("dana", "correct horse")) << "four failures do not lock; a success starts the count again";
    for (std::int64_t i = 0; i < maxFailedSignIns; ++i) ASSERT_FALSE(signInAs("dana", "wrong"));
    const auto locked = signInAs("dana", "correct horse");
    ASSERT_FALSE(locked) << "the fifth failure in a row locks, the right password too";
    EXPECT_EQ(locked.error().text(), unknown.error().text());
    now += lockedFor - 1;
    EXPECT_FALSE(signInAs("dana", "correct horse"));
    now += 1;
    EXPECT_TRUE(signInAs("dana", "correct horse")) << "unlocked after a quarter of an hour";
}


TEST_P(Accounts, LocksHoldForTheGuessersAddressOnlyAndDoubleInARow) {
    ASSERT_EQ(addUser({"dana", "--role", "admin"}).Code, 0);
    const std::string guesser = "198.51.100.7";
    const auto lockFrom = [&](const std::string& address) {
        for (std::int64_t i = 0; i < maxFailedSignIns; ++i) ASSERT_FALSE(signInAs("dana", "wrong", address));
        ASSERT_FALSE(signInAs("dana", "correct horse", address)) << "one past the failures allowed locks";
    };
    lockFrom(guesser);
    EXPECT_TRUE(signInAs("dana", "correct horse", "192.0.2.1")) << "the owner, from elsewhere, still signs in";
    // Each lock in a row lasts twice the one before ...
    std::int64_t length = lockedFor;
    for (int lock = 1; lock <= 3; ++lock) {
        SCOPED_TRACE(lock);
        now += length - 1;
        EXPECT_FALSE(signInAs("dana", "correct horse", guesser));
        now += 1;
        length *= 2;
        lockFrom(guesser);
    }
    // ... up to a day.
    const auto nextLock = [&] {
        std::int64_t next = 0;
        inRead([&](Session& s) -> Result<void> {
            auto row = s.one("SELECT next_lock FROM sign_in_failures WHERE address = ?", {guesser});
            if (!row) return fail(row.error());
            if (*row) next = (*row)->integer(0);
            return {};
        });
        return next;
    };
    EXPECT_EQ(nextLock(), length * 2);
    ASSERT_TRUE(db->write([&](Session& s) {
        return s.exec("UPDATE sign_in_failures SET next_lock = ? WHERE address = ?", {maxLockedFor * 3 / 4, guesser});
    }));
    now += length;
    length = maxLockedFor * 3 / 4;
    lockFrom(guesser);
    EXPECT_EQ(nextLock(), maxLockedFor);
    now += length - 1;
    EXPECT_FALSE(signInAs("dana", "correct horse", guesser));
    now += 1;
    // A success from the address, once its lock is over, starts it all again.
    EXPECT_TRUE(signInAs("dana", "correct horse", guesser));
    lockFrom(guesser);
    now += lockedFor;
    EXPECT_TRUE(signInAs("dana", "correct horse", guesser)) << "the first lock's length again";
}

TEST_P(Accounts, IPv6AddressesAreCountedByTheirSlash64) {
    ASSERT_EQ(addUser({"dana", "--role", "admin"}).Code, 0);
    for (std::int64_t i = 0; i <= maxFailedSignIns; ++i) {
        ASSERT_FALSE(signInAs("dana", "wrong", "2001:db8:1:2::" + std::to_string(i + 1)));
    }
    EXPECT_FALSE(signInAs("dana", "correct horse", "2001:db8:1:2:ffff::9")) << "another address of the same /64";
    EXPECT_TRUE(signInAs("dana", "correct horse", "2001:db8:1:3::1"));
}

// An attempt is counted before its password is hashed: attempts waiting for a
// turn to hash, or refused for the lack of one, count all the same, and a right
// password whose hash was under way while others locked the account is refused.
TEST_P(Accounts, AttemptsAreCountedBeforeTheHashSoAttemptsAtOnceMeetTheLock) {
    ASSERT_EQ(addUser({"dana", "--role", "admin"}).Code, 0);
    const std::string guesser = "198.51.100.7";
    HashGate one(1, std::chrono::minutes(2));
    HashGate closed(0, std::chrono::milliseconds(0));
    std::optional<HashGate::Turn> held(one.enter());
    ASSERT_TRUE(*held);
    std::optional<Result<User>> right;
    const auto at = now;
    std::jthread rightOne([&] {
        right = signIn(*db, one, {.Name = "dana", .Password = "correct horse", .Address = guesser}, at, noSecondFactor);
    });
    const auto failures = [&] {
        std::int64_t counted = -1;
        inRead([&](Session& s) -> Result<void> {
            auto row = s.one("SELECT failures FROM sign_in_failures WHERE address = ?", {guesser});
            if (!row) return fail(row.error());
            if (*row) counted = (*row)->integer(0);
            return {};
        });
        return counted;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (failures() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(failures(), 1) << "the right password, waiting for its turn to hash, is counted";
    for (std::int64_t i = 0; i < maxFailedSignIns; ++i) {
        const auto wrong =
            signIn(*db, closed, {.Name = "dana", .Password = "wrong", .Address = guesser}, now, noSecondFactor);
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(wrong.error().is(errTooMany)) << "no turn to hash came";
    }
    held.reset();
    rightOne.join();
    ASSERT_TRUE(right.has_value());
    ASSERT_FALSE(*right) << "the guesses sent meanwhile locked the account for this address";
    EXPECT_TRUE(right->error().is(errForbidden));
    EXPECT_FALSE(signInAs("dana", "correct horse", guesser));
    EXPECT_TRUE(signInAs("dana", "correct horse", "192.0.2.1"));
}

} // namespace
} // namespace velkor::test
