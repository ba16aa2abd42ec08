// The real server against attacks on its accounts, on both engines: a technician
// calling account administration, changes without their CSRF token, another
// user's session ids and session ids posing as cookies, SQL in account names.
// Each case says what must happen and that nothing else did: the accounts, the
// listings and the audit log before and after are compared.

#include <gtest/gtest.h>

#include "hostile_fixture.h"

namespace velkor::test {
namespace {

const json::Value noa = {{"name", "noa"}, {"role", "admin"}, {"password", "noa's long password"}};

// Every route of account administration, with a body that would change something.
const std::vector<std::pair<std::string, json::Value>> adminChanges = {
    {"api/users", noa},
    {"api/users/password", {{"name", "dana"}, {"password", "taken over now"}}},
    {"api/users/disable", {{"name", "dana"}}},
    {"api/users/enable", {{"name", "dana"}}},
    {"api/users/remove", {{"name", "dana"}}},
    {"api/users/unlock", {{"name", "dana"}}},
    {"api/users/revoke", {{"name", "dana"}}},
};

class AccountAttacks : public Hostile {
public:
    std::string accounts() { return cliJson({"user", "list"}).dump() + "\n" + world(); }

    bool live(const PanelUser& as) { return panel(as, "GET", "api/me").Status == 200; }
};

TEST_P(AccountAttacks, ATechnicianCannotAdministerAccounts) {
    const auto before = accounts();
    const auto listing = panel(eli, "GET", "api/users");
    EXPECT_EQ(listing.Status, 403);
    EXPECT_EQ(listing.Body.find("dana"), std::string::npos) << "no account named to a technician";
    for (const auto& [route, body] : adminChanges) {
        const auto reply = panel(eli, "POST", route, json::write(body));
        EXPECT_EQ(reply.Status, 403) << route;
        EXPECT_EQ(reply.Json["error"], "רק מנהל יכול לנהל את המשתמשים.") << route;
    }
    EXPECT_EQ(accounts(), before) << "nothing changed, nothing audited";
    EXPECT_TRUE(live(dana));
    EXPECT_TRUE(live(eli));
}

TEST_P(AccountAttacks, ChangesWithoutTheirCsrfTokenChangeNothing) {
    const auto forged = std::string(dana.Csrf.size(), 'f');
    auto changes = adminChanges;
    changes.emplace_back("api/account/password", json::Value{{"current", "correct horse battery"}, {"password", "taken over now"}});
    changes.emplace_back("api/account/sessions/end", json::Value{{"others", true}});
    const auto before = accounts();
    for (const auto& [route, body] : changes) {
        for (const auto& csrf : {std::string(), forged, eli.Csrf}) {
            const auto reply = panel(dana.Cookie, csrf, "POST", route, json::write(body));
            EXPECT_EQ(reply.Status, 403) << route << " with " << csrf;
            EXPECT_EQ(reply.Json["error"], "הבקשה נדחתה. טענו את הדף מחדש ונסו שוב.") << route;
        }
        EXPECT_EQ(panel("", dana.Csrf, "POST", route, json::write(body)).Status, 401) << route << " without a session";
    }
    EXPECT_EQ(accounts(), before);
    EXPECT_TRUE(live(dana));
    EXPECT_TRUE(live(eli));
}

TEST_P(AccountAttacks, AnotherUsersSessionIdsEndNothingAndOpenNothing) {
    const auto danaAgain = signIn("dana", "correct horse battery");
    const auto danas = panel(dana, "GET", "api/account").Json["sessions"];
    ASSERT_EQ(danas.size(), 2u);
    const auto eliOwn = panel(eli, "GET", "api/account").Json["sessions"];
    ASSERT_EQ(eliOwn.size(), 1u) << "a user sees only their own sessions";
    const auto before = accounts();
    for (const auto& s : danas) {
        const auto id = s["id"].get<std::string>();
        const auto reply = panel(eli, "POST", "api/account/sessions/end", json::write({{"id", id}}));
        EXPECT_EQ(reply.Status, 404);
        EXPECT_EQ(reply.Json["error"], "ההתחברות לא נמצאה. ייתכן שכבר הסתיימה.");
        EXPECT_EQ(panel(id, "", "GET", "api/me").Status, 401) << "an id is no cookie";
        EXPECT_EQ(panel(id + id, "", "GET", "api/me").Status, 401);
    }
    for (const auto* id : {"' OR '1'='1", "%", "*", "0"}) {
        EXPECT_EQ(panel(eli, "POST", "api/account/sessions/end", json::write({{"id", id}})).Status, 404) << id;
    }
    EXPECT_EQ(accounts(), before);
    EXPECT_TRUE(live(dana));
    EXPECT_TRUE(live(danaAgain));
    // The owner ends one by its id; the other stays.
    ASSERT_EQ(panel(dana, "POST", "api/account/sessions/end", json::write({{"id", danas[0]["id"]}})).Status, 200);
    EXPECT_NE(live(dana), live(danaAgain));
}

TEST_P(AccountAttacks, SqlInAccountNamesIsKeptAsText) {
    const auto before = accounts();
    for (const auto* name : {"dana' OR '1'='1", "x'; DELETE FROM users; --", "eli\"); UPDATE users SET disabled = 1; --"}) {
        for (const auto* route : {"api/users/disable", "api/users/remove", "api/users/password", "api/users/revoke"}) {
            const auto reply = panel(dana, "POST", route, json::write({{"name", name}, {"password", "long enough here"}}));
            EXPECT_EQ(reply.Status, 404) << route << " " << name;
        }
    }
    EXPECT_EQ(accounts(), before);
    EXPECT_TRUE(live(eli));
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountAttacks, ::testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const ::testing::TestParamInfo<server::Engine>& info) { return engineName(info.param); });

} // namespace
} // namespace velkor::test
