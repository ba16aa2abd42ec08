// Keeping the accounts on the command line, on both engines: listing them, new
// passwords, disabling, enabling, removing and unlocking, and their sessions;
// the last enabled admin kept, sessions ended at once, every change audited and
// every listing free of terminal controls.

#include <atomic>
#include <regex>
#include <thread>

#include "base/time.h"
#include "server/panel/accounts.h"
#include "server/panel/sessions.h"
#include "server/panel/user_admin.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

// Runs the user commands through run() and checks the exit code, the output, the audit log and
// what the account can still do afterwards. SetUp leaves the tenant acme, the technician eli and
// one admin, dana, so dana starts as the last enabled admin and several tests rest on that.
// Sessions are stored straight in the database by sessionOf and looked up by live, while signsIn
// tries a password. They share the fixture's db and its clock now, which the tests move by hand. A
// command that reads a password takes it from typedPassword, which has to be set before run().
class UserCommands : public ServerTest {
public:
    void SetUp() override {
        ASSERT_EQ(run({"tenant", "add", "acme"}).Code, 0);
        typedPassword = "correct horse";
        ASSERT_EQ(run({"user", "add", "dana", "--role", "admin"}).Code, 0);
        typedPassword = "battery staple";
        ASSERT_EQ(run({"user", "add", "eli", "--role", "technician", "--tenant", "acme"}).Code, 0);
    }

    // A session of name's, as the panel starts one; returns its token.
    std::string sessionOf(const std::string& name, const std::string& address = "203.0.113.9") {
        // Stays empty when the write fails, since EXPECT marks the test as failed without stopping
        // it. Nothing on this path checks a password or a disabled flag, so a session can be
        // stored even for a disabled account.
        std::string token;
        EXPECT_TRUE(db->write([&](Session& session) -> Result<void> {
            auto user = userNamed(session, name);
            if (!user) return fail(user.error());
            auto started = startSession(session, *user, address, now);
            if (!started) return fail(started.error());
            token = started->Token;
            return {};
        }));
        return token;
    }

    bool live(const std::string& token) {
        // A lookup that fails is reported as a test failure, while a token without a live session
        // simply gives false. The age of the session is judged by the fixture's now, so moving now
        // ages it without waiting.
        auto found = liveSession(*db, token, now);
        EXPECT_TRUE(found) << found.error().text();
        return found && *found;
    }

    // The password alone, from one address: the second factor is not what these commands change.
    bool signsIn(const std::string& name, const std::string& password) {
        const auto passed = [](Session&, const User&) -> Result<bool> { return true; };
        return signIn(*db, gate, {.Name = name, .Password = password, .Address = "192.0.2.7"}, now, passed).has_value();
    }
    HashGate gate;

    std::vector<std::string> auditedActions() {
        // The command lists the newest entry first; inserting each one at the front turns that
        // round, so back() is the latest action. Output that is not JSON becomes an empty array.
        auto listed = json::parse(run({"audit", "list", "--json"}).Out).value_or(json::Value::array());
        std::vector<std::string> actions;
        for (const auto& entry : listed) actions.insert(actions.begin(), entry["action"].get<std::string>());
        return actions;
    }
};
VELKOR_ON_BOTH_ENGINES(UserCommands);

TEST_P(UserCommands, ChangesTable) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string errPart;
        std::optional<std::string> password = std::nullopt; // what standard input holds
    };
    // The rows run in order against one database and build on each other: dana can be disabled
    // only after noa is added as a second admin, and from then on noa is the one who cannot go.
    // Code 1 is a command that was refused, code 2 a command line that was not understood.
    const std::vector<Case> cases = {
        {{"user", "disable", "dana"}, 1, "dana is the last enabled admin"},
        {{"user", "remove", "dana"}, 1, "last enabled admin"},
        {{"user", "disable", "nobody"}, 1, "no user named nobody"},
        {{"user", "enable", "nobody"}, 1, "no user named nobody"},
        {{"user", "remove", "nobody"}, 1, "no user named nobody"},
        {{"user", "unlock", "nobody"}, 1, "no user named nobody"},
        {{"user", "sessions", "nobody"}, 1, "no user named nobody"},
        {{"user", "passwd", "nobody"}, 1, "no user named nobody", "long enough one"},
        {{"user", "passwd", "eli"}, 1, "at least 10", "short"},
        {{"user", "passwd", "eli"}, 1, "at most 1024", std::string(1025, 'p')},
        {{"user", "passwd", "eli"}, 1, "no password"},
        {{"user", "disable"}, 2, "wrong number of arguments"},
        {{"user", "sessions", "eli", "--kill"}, 2, "unknown option --kill"},
        {{"user", "disable", "eli"}, 0, ""},
        {{"user", "disable", "eli"}, 0, ""}, // already disabled: nothing changes
        {{"user", "remove", "eli"}, 0, ""},
        {{"user", "add", "noa", "--role", "admin"}, 0, "", "another horse"},
        {{"user", "disable", "dana"}, 0, ""},
        {{"user", "disable", "noa"}, 1, "noa is the last enabled admin"},
        {{"user", "remove", "noa"}, 1, "last enabled admin"},
        {{"user", "remove", "dana"}, 0, ""}, // disabled, so not the last enabled one
        {{"user", "enable", "noa"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Assigned for each row, also when it is nullopt, so that no password of an earlier row is
        // left for this one; the row expecting "no password" depends on it.
        typedPassword = c.password;
        const auto ran = run(c.args);
        EXPECT_EQ(ran.Code, c.code) << ran.Err;
        // An empty errPart is found at position 0 of any text, so for the rows that succeed this
        // checks nothing.
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << ran.Err;
        EXPECT_EQ(ran.Out, "");
    }
    // dana and eli come before noa both by name and by age, so noa on the first line means that
    // neither is listed any more.
    EXPECT_EQ(run({"user", "list"}).Out.substr(0, 4), "noa\t") << "eli and dana are gone";
    // Three entries come from SetUp and seven from the rows with code 0. The second disable of eli
    // and the enable of noa, who was enabled already, are logged too although they change no
    // state.
    EXPECT_EQ(auditedActions(), (std::vector<std::string>{"tenant add", "user add", "user add", "user disable",
                                                          "user disable", "user remove", "user add", "user disable",
                                                          "user remove", "user enable"}))
        << "every change audited, no refusal";
}

TEST_P(UserCommands, ListingInTextAndJson) {
    (void)sessionOf("eli");
    // Puts a minute between the creation of the accounts and the rest of the test, so that a
    // creation time mixed up with the current time would show below.
    now += 60;
    (void)sessionOf("eli");
    // The attempt after the last failure allowed is the one that finds the lock.
    for (int i = 0; i <= maxFailedSignIns; ++i) ASSERT_FALSE(signsIn("dana", "wrong"));
    const auto text = run({"user", "list"});
    ASSERT_EQ(text.Code, 0) << text.Err;
    // regex_match has to cover the whole output, so an extra line or column fails as well. dana
    // has no tenant ("-"), no session and "never" in the last column, as failed attempts are not
    // sign-ins; eli has the two sessions started above.
    const std::regex expected("dana\tadmin\t-\tenabled,locked until \\S+Z\t0\tnever\n"
                              "eli\ttechnician\tacme\tenabled\t2\t\\S+Z\n");
    EXPECT_TRUE(std::regex_match(text.Out, expected)) << text.Out;

    ASSERT_EQ(run({"user", "disable", "eli"}).Code, 0);
    const auto listed = json::parse(run({"user", "list", "--json"}).Out);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    const auto& dana = (*listed)[0];
    const auto& eli = (*listed)[1];
    EXPECT_EQ(dana["name"], "dana");
    EXPECT_EQ(dana["tenants"].dump(), "[]");
    EXPECT_EQ(dana["locked"], true);
    // The clock has not moved since the failed attempts, so the lock ends exactly lockedFor after
    // now.
    EXPECT_EQ(dana["lockedUntil"], now + lockedFor);
    EXPECT_EQ(eli["tenants"], json::parse(R"(["acme"])").value());
    EXPECT_EQ(eli["disabled"], true);
    EXPECT_EQ(eli["sessions"], 0) << "disabling ended them";
    EXPECT_EQ(eli["created"], now - 60);
    // Neither the field nor the text of a hash may get into the listing; argon2 is how the encoded
    // form of such a hash begins.
    EXPECT_FALSE(dana.contains("passwordHash") || eli.dump().find("argon2") != std::string::npos);
}

TEST_P(UserCommands, DisablingAndRemovingEndSessionsAtOnce) {
    const auto first = sessionOf("eli");
    ASSERT_TRUE(live(first));
    ASSERT_EQ(run({"user", "disable", "eli"}).Code, 0);
    EXPECT_FALSE(live(first));
    EXPECT_FALSE(signsIn("eli", "battery staple")) << "disabled: the right password opens nothing";
    ASSERT_EQ(run({"user", "enable", "eli"}).Code, 0);
    EXPECT_FALSE(live(first)) << "an ended session stays ended";
    EXPECT_TRUE(signsIn("eli", "battery staple"));
    const auto second = sessionOf("eli");
    ASSERT_TRUE(live(second));
    ASSERT_EQ(run({"user", "remove", "eli"}).Code, 0);
    EXPECT_FALSE(live(second));
    EXPECT_FALSE(signsIn("eli", "battery staple"));
    typedPassword = "battery staple";
    EXPECT_EQ(run({"user", "add", "eli", "--role", "admin"}).Code, 0) << "a removed name can be taken again";
}

TEST_P(UserCommands, ASessionOfADisabledAccountIsNotLive) {
    // A sign-in that read the account just before it was disabled may still store
    // its session afterwards: that session must open nothing either.
    ASSERT_EQ(run({"user", "disable", "eli"}).Code, 0);
    // Stored without going through signIn, so the session exists although the account is disabled.
    // live must refuse it because of the account's state; that it works again after enabling shows
    // that the stored session itself was intact.
    const auto late = sessionOf("eli");
    EXPECT_FALSE(live(late));
    ASSERT_EQ(run({"user", "enable", "eli"}).Code, 0);
    EXPECT_TRUE(live(late));
}

TEST_P(UserCommands, TwoAdminsDisabledAtOnceLeaveOneEnabled) {
    typedPassword = "another horse";
    ASSERT_EQ(run({"user", "add", "noa", "--role", "admin"}).Code, 0);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Both threads count themselves in and spin until the other has arrived, so that the two
        // writes start as close together as possible. Ten rounds give a bad interleaving more
        // chances to show.
        std::atomic<int> ready = 0;
        std::array<Result<void>, 2> results;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                const std::string name = i == 0 ? "dana" : "noa";
                ++ready;
                while (ready < 2) std::this_thread::yield();
                // Each thread writes only its own element, and the results are read after both
                // joins, so they need no lock.
                results[i] = db->write([&](Session& session) -> Result<void> {
                    auto user = userNamed(session, name);
                    if (!user) return fail(user.error());
                    return setDisabled(session, *user, true);
                });
            });
        }
        for (auto& thread : threads) thread.join();
        // Exactly one must succeed: two successes would leave no admin, two refusals would mean
        // that neither saw the other still enabled.
        EXPECT_NE(results[0].has_value(), results[1].has_value());
        for (const auto& result : results) {
            // The loser has to fail because it is the last admin, not because of a conflict or
            // another database error.
            EXPECT_TRUE(result || result.error().is(errLastAdmin)) << result.error().text();
        }
        const auto enabled = json::parse(run({"user", "list", "--json"}).Out).value_or(json::Value::array());
        int admins = 0;
        for (const auto& u : enabled) admins += u["role"] == "admin" && u["disabled"] == false ? 1 : 0;
        ASSERT_EQ(admins, 1);
        // One of the two is enabled already, which the command accepts, so the next round starts
        // with two enabled admins whichever thread won.
        ASSERT_EQ(run({"user", "enable", "dana"}).Code, 0);
        ASSERT_EQ(run({"user", "enable", "noa"}).Code, 0);
    }
}

TEST_P(UserCommands, ANewPasswordEndsSessionsAndLiftsTheLock) {
    const auto token = sessionOf("eli");
    // The last of these failures sets the lock, so the sign-in with the new password further down
    // can succeed only if the change lifted it.
    for (int i = 0; i < maxFailedSignIns; ++i) ASSERT_FALSE(signsIn("eli", "wrong"));
    typedPassword = "a new staple";
    const auto ran = run({"user", "passwd", "eli"});
    ASSERT_EQ(ran.Code, 0) << ran.Err;
    EXPECT_EQ(ran.Out, "") << "a password is never echoed";
    EXPECT_FALSE(live(token));
    EXPECT_FALSE(signsIn("eli", "battery staple"));
    EXPECT_TRUE(signsIn("eli", "a new staple"));
    const auto stored = auditedActions();
    // The sign-ins tried just above leave no entry: signIn does not write to the audit log itself,
    // so the command is still the latest.
    EXPECT_EQ(stored.back(), "user passwd");
    EXPECT_EQ(run({"audit", "list"}).Out.find("a new staple"), std::string::npos);
}

TEST_P(UserCommands, UnlockLiftsTheLockOfFailedSignIns) {
    for (int i = 0; i < maxFailedSignIns; ++i) ASSERT_FALSE(signsIn("eli", "wrong"));
    // The right password has to fail here first; without this, the success after unlocking would
    // prove nothing.
    ASSERT_FALSE(signsIn("eli", "battery staple"));
    ASSERT_EQ(run({"user", "unlock", "eli"}).Code, 0);
    EXPECT_TRUE(signsIn("eli", "battery staple"));
    EXPECT_EQ(auditedActions().back(), "user unlock");
}

TEST_P(UserCommands, SessionsListedWithoutControlsAndRevoked) {
    const auto start = now;
    const auto first = sessionOf("eli", "198.51.100.4");
    now += 120;
    // The address carries colour sequences, a tab, a bell and a newline. A tab or newline left in
    // would forge a column or a row, and the sequences have to go whole, leaving no "[31m" behind.
    const auto second = sessionOf("eli", "\x1b[31m2001:db8::1\x1b[0m\t\x07\n");
    const auto danas = sessionOf("dana");
    now += 30;
    ASSERT_TRUE(live(first)); // fresh sessions note no use yet
    const auto listed = run({"user", "sessions", "eli"});
    ASSERT_EQ(listed.Code, 0) << listed.Err;
    const auto stamp = [](std::int64_t s) { return formatRFC3339(Timestamp{.seconds = s}); };
    // Both times of a row are equal: the lookup of the first session 150 seconds after its start
    // has not moved its last use.
    EXPECT_EQ(listed.Out, "2001:db8::1\t" + stamp(start + 120) + "\t" + stamp(start + 120) + "\n" +
                              "198.51.100.4\t" + stamp(start) + "\t" + stamp(start) + "\n")
        << "newest first, no terminal control left";

    const auto revoked = run({"user", "sessions", "eli", "--revoke"});
    ASSERT_EQ(revoked.Code, 0) << revoked.Err;
    EXPECT_EQ(revoked.Out, "2\n");
    EXPECT_FALSE(live(first));
    EXPECT_FALSE(live(second));
    EXPECT_TRUE(live(danas)) << "another account's session stays";
    EXPECT_EQ(run({"user", "sessions", "eli"}).Out, "");
    EXPECT_EQ(auditedActions().back(), "user sessions revoke");
}

TEST_P(UserCommands, SessionsEndAfterTheirLifetimeHoweverBusy) {
    const auto token = sessionOf("eli");
    const auto start = now;
    // Used every few hours, well inside the idle limit, the session still ends a
    // day after its sign-in.
    for (now = start + 4 * 3600; now <= start + sessionLifetime; now += 4 * 3600) {
        EXPECT_TRUE(live(token)) << now - start;
    }
    // The loop leaves now at 28 hours, its first value past the limit, so it is set back to the
    // limit itself. That second still counts as live; the next one does not.
    now = start + sessionLifetime;
    EXPECT_TRUE(live(token));
    EXPECT_EQ(run({"user", "sessions", "eli"}).Out.empty(), false);
    now += 1;
    EXPECT_FALSE(live(token));
    EXPECT_EQ(run({"user", "sessions", "eli"}).Out, "") << "not listed as live either";
}

} // namespace
} // namespace velkor::test
