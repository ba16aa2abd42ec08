// The panel's users page and each user's own account, on both engines: admins
// only, refusals in Hebrew, the last enabled admin kept, a disabled user's
// session dead at once, sessions that end a day after sign-in, every change
// audited with its actor.

#include "server/panel/sessions.h"
#include "panel_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

// Drives the panel's user and account routes as signed-in users and checks the status, the Hebrew
// error text, the audit log and which sessions still work. The tests start from the admin dana and
// the technician eli; dana's requests change accounts, and live then shows what happened to a
// session held by somebody else. signsIn tries a password with a one-time code and may move the
// shared clock now forward by 30 seconds to get an unused one, so a test that compares times has
// to read now after it. audited gives one actor's actions, oldest first.
class UserRoutes : public Panel {
public:
    std::vector<std::string> audited(const std::string& actor) {
        std::vector<std::string> actions;
        inRead([&](Session& session) -> Result<void> {
            auto rows = session.query("SELECT action FROM audit_log WHERE actor = ? ORDER BY seq", {actor});
            if (!rows) return fail(rows.error());
            for (const auto& row : *rows) actions.push_back(row.text(0));
            return {};
        });
        return actions;
    }

    PanelAnswer post(const SignedIn& as, const std::string& route, const json::Value& body) {
        return panel("POST", "/panel/api/" + route, json::write(body), as.Token, as.Csrf);
    }

    bool live(const SignedIn& as) { return panel("GET", "/panel/api/me", "", as.Token).Status == 200; }

    // A sign-in with the next code; a refused one (whose code the server never
    // reached) leaves that code for the next try.
    bool signsIn(const std::string& name, const std::string& password) {
        // Codes change every 30 seconds. With now in step 100, a last used step of 101 means that
        // the codes up to one step ahead are spent; moving now to step 101 makes the code of step
        // 102 usable.
        if (lastSteps[name] >= now / 30 + 1) now += 30; // every code near now is used: wait for the next
        const auto step = lastSteps[name];
        const bool in = signInAnswer(name, password).Status == 200;
        if (!in) lastSteps[name] = step;
        return in;
    }
};
VELKOR_ON_BOTH_ENGINES(UserRoutes);

// Says that only an admin can manage the users. The test compares the whole text, so rewording it
// in the server breaks the test.
const std::string adminsOnly = "רק מנהל יכול לנהל את המשתמשים.";

TEST_P(UserRoutes, ATechnicianIsRefusedEveryAdminRoute) {
    const auto eli = signIn("eli", "battery staple");
    // Counted after eli's sign-in, which writes an audit entry of its own; counted earlier, the
    // comparison at the end would be off by one.
    const auto before = countOf("SELECT COUNT(*) FROM audit_log");
    EXPECT_EQ(panel("GET", "/panel/api/users", "", eli.Token).Status, 403);
    for (const auto* route : {"users", "users/password", "users/disable", "users/enable", "users/remove", "users/unlock",
                              "users/revoke"}) {
        SCOPED_TRACE(route);
        // One body serves all the routes, with a valid name, role and password, so that the
        // refusal comes from eli's role and not from a missing field.
        const auto refused = post(eli, route, {{"name", "dana"}, {"role", "admin"}, {"password", "a long password"}});
        EXPECT_EQ(refused.Status, 403);
        EXPECT_EQ(refused.Body["error"], adminsOnly);
    }
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM users WHERE disabled = 1"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log"), before) << "a refusal changes nothing";
    // Signing in with the old password shows that dana was neither removed nor given the password
    // sent above.
    EXPECT_TRUE(signsIn("dana", "correct horse"));
}

TEST_P(UserRoutes, AddingAUserTable) {
    const auto dana = signIn("dana", "correct horse");
    struct Case {
        json::Value form;
        int status;
        std::string error;
    };
    const json::Value acme = json::Value::array({"acme"});
    // The rows run in order: noa must exist before the name can be refused as taken, and ori stays
    // free through the refusals until the last row. The texts say, in order: name taken; a name is
    // 1 to 64 characters without spaces; the role is admin or technician; a technician needs at
    // least one customer; a chosen customer was not found; at least 10 characters; up to 1024
    // characters; up to 1000 customers. The 1001 tenants are all acme, so the limit counts the
    // entries sent, not the different ones.
    const std::vector<Case> cases = {
        {{{"name", "noa"}, {"role", "technician"}, {"tenants", acme}, {"password", "noa's password"}}, 200, ""},
        {{{"name", "noa"}, {"role", "admin"}, {"password", "noa's password"}}, 400, "כבר יש משתמש בשם הזה."},
        {{{"name", "o ri"}, {"role", "admin"}, {"password", "ori's password"}}, 400, "שם משתמש הוא 1 עד 64 תווים, בלי רווחים."},
        {{{"name", "ori"}, {"role", "owner"}, {"password", "ori's password"}}, 400, "התפקיד הוא מנהל או טכנאי."},
        {{{"name", "ori"}, {"role", "technician"}, {"password", "ori's password"}}, 400, "טכנאי צריך לפחות לקוח אחד."},
        {{{"name", "ori"}, {"role", "technician"}, {"tenants", json::Value::array({"gamma"})}, {"password", "ori's password"}},
         400, "אחד הלקוחות שנבחרו לא נמצא."},
        {{{"name", "ori"}, {"role", "admin"}, {"password", "short"}}, 400, "סיסמה צריכה להכיל לפחות 10 תווים."},
        {{{"name", "ori"}, {"role", "admin"}, {"password", std::string(1025, 'p')}}, 400, "סיסמה יכולה להכיל עד 1024 תווים."},
        {{{"name", "ori"}, {"role", "technician"}, {"tenants", std::vector<std::string>(1001, "acme")}, {"password", "ori's password"}},
         400, "אפשר לבחור עד 1000 לקוחות לטכנאי."},
        {{{"name", "ori"}, {"role", "admin"}, {"password", "ori's password"}}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form.dump());
        const auto answer = post(dana, "users", c.form);
        EXPECT_EQ(answer.Status, c.status) << answer.Raw;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.Body["error"], c.error);
        }
    }
    // Valid JSON, but not an object: it has to be answered as a bad request too.
    EXPECT_EQ(post(dana, "users", json::Value::array()).Status, 400);
    EXPECT_TRUE(signsIn("noa", "noa's password"));
    EXPECT_TRUE(signsIn("ori", "ori's password"));
    const auto listed = panel("GET", "/panel/api/users", "", dana.Token);
    ASSERT_EQ(listed.Status, 200);
    ASSERT_EQ(listed.Body["users"].size(), 4u);
    // The list starts with dana and eli, so noa is at index 2; other tests likewise find eli at
    // index 1.
    EXPECT_EQ(listed.Body["users"][2]["name"], "noa");
    EXPECT_EQ(listed.Body["users"][2]["tenants"], acme);
    EXPECT_EQ(listed.Body["tenants"], json::parse(R"(["acme","beta"])").value());
    EXPECT_EQ(listed.Raw.find("argon2"), std::string::npos);
    // Only the two additions that succeeded are logged, none of the refused forms.
    EXPECT_EQ(audited("dana"), (std::vector<std::string>{"sign-in", "user add", "user add"}));
    // Both passwords that were accepted contain the word "password", so this search would find
    // either of them in the log.
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%password%'"), 0);
}

TEST_P(UserRoutes, DisablingEndsTheSessionAtOnceAndEnablingLetsBackIn) {
    const auto dana = signIn("dana", "correct horse");
    const auto eli = signIn("eli", "battery staple");
    ASSERT_TRUE(live(eli));
    ASSERT_EQ(post(dana, "users/disable", {{"name", "eli"}}).Status, 200);
    EXPECT_FALSE(live(eli)) << "the very next request is refused";
    // The answer is 401, not 403: the session is gone, so the request counts as not signed in,
    // even for a machine of eli's own tenant.
    EXPECT_EQ(post(eli, "jobs", {{"machine", std::stoll(acmeMachine)}, {"type", "scan"}}).Status, 401);
    EXPECT_FALSE(signsIn("eli", "battery staple"));
    const auto users = panel("GET", "/panel/api/users", "", dana.Token).Body["users"];
    EXPECT_EQ(users[1]["disabled"], true);
    EXPECT_EQ(users[1]["sessions"], 0);
    ASSERT_EQ(post(dana, "users/enable", {{"name", "eli"}}).Status, 200);
    EXPECT_FALSE(live(eli));
    EXPECT_TRUE(signsIn("eli", "battery staple"));
    const auto missing = post(dana, "users/disable", {{"name", "nobody"}});
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Body["error"], "המשתמש לא נמצא.");
}

TEST_P(UserRoutes, TheLastEnabledAdminCannotBeDisabledOrRemoved) {
    const auto dana = signIn("dana", "correct horse");
    // Says that this is the last active admin, who cannot be disabled or removed, and that another
    // admin should be added or enabled first.
    const std::string lastAdmin = "זהו המנהל הפעיל האחרון: אי אפשר להשבית או להסיר אותו. הוסיפו או הפעילו מנהל אחר קודם.";
    for (const auto* route : {"users/disable", "users/remove"}) {
        SCOPED_TRACE(route);
        const auto refused = post(dana, route, {{"name", "dana"}});
        EXPECT_EQ(refused.Status, 403);
        EXPECT_EQ(refused.Body["error"], lastAdmin);
        // The refused change must be undone as a whole: had it ended the sessions before being
        // refused, dana would be signed out here.
        EXPECT_TRUE(live(dana));
    }
    ASSERT_EQ(post(dana, "users", {{"name", "noa"}, {"role", "admin"}, {"password", "noa's password"}}).Status, 200);
    const auto noa = signIn("noa", "noa's password");
    ASSERT_EQ(post(noa, "users/disable", {{"name", "dana"}}).Status, 200);
    EXPECT_FALSE(live(dana));
    // Two admin accounts exist at this point, but dana is disabled, so the rule has to count
    // enabled admins and not accounts.
    const auto refused = post(noa, "users/remove", {{"name", "noa"}});
    EXPECT_EQ(refused.Body["error"], lastAdmin) << "dana is disabled: noa is now the last";
    ASSERT_EQ(post(noa, "users/remove", {{"name", "dana"}}).Status, 200);
    EXPECT_EQ(post(noa, "users/disable", {{"name", "eli"}}).Status, 200) << "technicians are not counted";
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM users WHERE role = 'admin' AND disabled = 0"), 1);
    // The refused removal of noa's own account is missing from the list, as refusals by this rule
    // are not logged.
    EXPECT_EQ(audited("noa"), (std::vector<std::string>{"sign-in", "user disable", "user remove", "user disable"}));
}

TEST_P(UserRoutes, ResetUnlockAndRevokeByAnAdmin) {
    const auto dana = signIn("dana", "correct horse");
    const auto eli = signIn("eli", "battery staple");
    // The attempt after the last failure allowed is the one that finds the lock.
    for (int i = 0; i <= maxFailedSignIns; ++i) ASSERT_FALSE(signsIn("eli", "wrong"));
    EXPECT_EQ(panel("GET", "/panel/api/users", "", dana.Token).Body["users"][1]["locked"], true);
    ASSERT_EQ(post(dana, "users/unlock", {{"name", "eli"}}).Status, 200);
    // The lock stops new sign-ins only, so the session opened before the failed attempts goes on
    // working.
    EXPECT_TRUE(live(eli)) << "unlocking ends nothing";
    EXPECT_TRUE(signsIn("eli", "battery staple"));

    ASSERT_EQ(post(dana, "users/revoke", {{"name", "eli"}}).Status, 200);
    EXPECT_FALSE(live(eli));
    EXPECT_TRUE(live(dana));

    const auto again = signIn("eli", "battery staple");
    EXPECT_EQ(post(dana, "users/password", {{"name", "eli"}, {"password", "short"}}).Status, 400);
    ASSERT_EQ(post(dana, "users/password", {{"name", "eli"}, {"password", "a fresh staple"}}).Status, 200);
    EXPECT_FALSE(live(again)) << "a reset password ends the account's sessions";
    EXPECT_FALSE(signsIn("eli", "battery staple"));
    EXPECT_TRUE(signsIn("eli", "a fresh staple"));

    // A second session for dana, to tell apart the one that sends the reset, which stays, from the
    // account's others, which end.
    const auto second = signIn("dana", "correct horse");
    ASSERT_EQ(post(dana, "users/password", {{"name", "dana"}, {"password", "a fresh horse"}}).Status, 200);
    EXPECT_TRUE(live(dana)) << "an admin resetting their own password stays on the page";
    EXPECT_FALSE(live(second));
    // The short password refused above leaves no entry, and eli's failed sign-ins are not under
    // dana's name.
    EXPECT_EQ(audited("dana"), (std::vector<std::string>{"sign-in", "user unlock", "user sessions revoke", "user passwd",
                                                         "sign-in", "user passwd"}));
}

TEST_P(UserRoutes, EveryUserChangesTheirOwnPasswordAfterTheCurrentOne) {
    const auto eli = signIn("eli", "battery staple");
    const auto other = signIn("eli", "battery staple");
    const auto wrong = post(eli, "account/password", {{"current", "not it"}, {"password", "a new staple"}});
    EXPECT_EQ(wrong.Status, 403);
    // Says that the current password is wrong, or that the account was locked for a quarter of an
    // hour after five wrong attempts. One text covers both cases, so the answer does not tell
    // which it was.
    EXPECT_EQ(wrong.Body["error"], "הסיסמה הנוכחית שגויה, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.");
    EXPECT_EQ(post(eli, "account/password", {{"current", "battery staple"}, {"password", "short"}}).Status, 400);
    // Neither refusal, for the wrong current password or for the short new one, may end the other
    // session.
    EXPECT_TRUE(live(other));
    const auto changed = post(eli, "account/password", {{"current", "battery staple"}, {"password", "a new staple"}});
    ASSERT_EQ(changed.Status, 200) << changed.Raw;
    EXPECT_TRUE(live(eli));
    EXPECT_FALSE(live(other)) << "the account's other sessions end";
    EXPECT_FALSE(signsIn("eli", "battery staple"));
    EXPECT_TRUE(signsIn("eli", "a new staple"));
    // A wrong current password is logged as a refused change, while the new password that was too
    // short leaves no entry.
    EXPECT_EQ(audited("eli"), (std::vector<std::string>{"sign-in", "sign-in", "password change refused", "password change",
                                                        "sign-in failed", "sign-in"}));

    // Guessing the current password from an open session locks like guessing at sign-in.
    for (int i = 0; i < maxFailedSignIns; ++i) {
        (void)post(eli, "account/password", {{"current", "guess"}, {"password", "whatever long"}});
    }
    // The password is the right one, so only the lock can refuse it: wrong guesses on the account
    // page count towards the same lock as those at sign-in.
    EXPECT_FALSE(signsIn("eli", "a new staple"));
}

TEST_P(UserRoutes, OwnSessionsListedAndEndedButNobodyElses) {
    const auto first = signIn("eli", "battery staple");
    now += 60;
    const auto second = signIn("eli", "battery staple");
    const auto dana = signIn("dana", "correct horse");
    const auto shown = panel("GET", "/panel/api/account", "", second.Token);
    ASSERT_EQ(shown.Status, 200);
    EXPECT_EQ(shown.Body["user"]["name"], "eli");
    const auto& sessions = shown.Body["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    // The newest session comes first, and the page was asked for with second's token, so the first
    // entry is also the current one.
    EXPECT_EQ(sessions[0]["current"], true);
    EXPECT_EQ(sessions[0]["start"], now);
    EXPECT_EQ(sessions[1]["current"], false);
    EXPECT_EQ(sessions[1]["start"], now - 60);
    EXPECT_EQ(sessions[1]["lastUse"], now - 60);
    EXPECT_EQ(sessions[1]["address"], "203.0.113.9");
    for (const auto& s : sessions) {
        EXPECT_EQ(s["id"].get<std::string>().size(), 32u);
        // The id must not be a piece of the token: whoever reads the page would otherwise hold
        // half of a working secret.
        EXPECT_NE(s["id"], first.Token.substr(0, 32));
        EXPECT_EQ(panel("GET", "/panel/api/me", "", s["id"].get<std::string>()).Status, 401) << "an id opens nothing";
    }

    // A real id, read from dana's own page. When eli sends it the answer is the same 404 as for a
    // session that does not exist, so it does not reveal that the id is in use.
    const auto danasID = panel("GET", "/panel/api/account", "", dana.Token).Body["sessions"][0]["id"];
    const auto notFound = post(second, "account/sessions/end", {{"id", danasID}});
    EXPECT_EQ(notFound.Status, 404);
    EXPECT_EQ(notFound.Body["error"], "ההתחברות לא נמצאה. ייתכן שכבר הסתיימה.");
    // An empty id must match nothing, rather than being taken as no restriction.
    EXPECT_EQ(post(second, "account/sessions/end", {{"id", ""}}).Status, 404);
    EXPECT_TRUE(live(dana));

    const auto ended = post(second, "account/sessions/end", {{"id", sessions[1]["id"]}});
    ASSERT_EQ(ended.Status, 200) << ended.Raw;
    EXPECT_FALSE(live(first));
    EXPECT_TRUE(live(second));
    const auto third = signIn("eli", "battery staple");
    // The count is 1 because the first session has ended already: only third is left besides the
    // one asking, which "others" spares.
    EXPECT_EQ(post(second, "account/sessions/end", {{"others", true}}).Body["ended"], 1);
    EXPECT_FALSE(live(third));
    EXPECT_TRUE(live(second));
    EXPECT_TRUE(live(dana));
    EXPECT_EQ(post(second, "account/sessions/end", {{"id", shown.Body["sessions"][0]["id"]}}).Status, 200);
    EXPECT_FALSE(live(second)) << "its own session too, on request";
}

TEST_P(UserRoutes, SessionsEndADayAfterSignInHoweverBusy) {
    const auto start = now;
    const auto eli = signIn("eli", "battery staple");
    // Hourly use up to and including the last second of the lifetime. The loop ends with now an
    // hour past it, so now is set again below to one second over the limit.
    for (now = start + 3600; now <= start + sessionLifetime; now += 3600) ASSERT_TRUE(live(eli)) << now - start;
    now = start + sessionLifetime + 1;
    EXPECT_FALSE(live(eli));
    // dana signs in only now, after the clock has moved; a session from the start of the test
    // would be over as well. eli never signed out, yet the ended session is not counted.
    EXPECT_EQ(panel("GET", "/panel/api/users", "", signIn("dana", "correct horse").Token).Body["users"][1]["sessions"], 0);
}

} // namespace
} // namespace velkor::test
