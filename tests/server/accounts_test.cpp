// The support team's accounts: made on the command line, signed in with
// Argon2id-hashed passwords, locked after repeated failures.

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

    Result<User> signInAs(const std::string& name, const std::string& password) {
        return signIn(*db, name, password, now);
    }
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

} // namespace
} // namespace velkor::test
