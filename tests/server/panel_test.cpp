// The control panel's JSON: sign-in and its cookie, sessions that end, the CSRF
// token on every change, and a technician kept to their own tenants.

#include <algorithm>

#include "server/panel/panel_api.h"
#include "server/panel/sessions.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

struct PanelAnswer {
    int Status = 0;
    json::Value Body;
    std::string Cookie; // Set-Cookie, when sent
    std::string Raw;
    std::vector<std::pair<std::string, std::string>> Headers;
};

class Panel : public ServerTest {
public:
    bool tls = false;
    std::string acmeMachine; // numbers, as the panel names machines
    std::string betaMachine;

    void SetUp() override {
        const auto acme = tenantWithKey("acme");
        const auto beta = tenantWithKey("beta");
        ASSERT_FALSE(enrolled(acme, "acme-pc-1", "ACME-1").empty());
        ASSERT_FALSE(enrolled(beta, "beta-pc-1", "BETA-1").empty());
        acmeMachine = numberOf("acme-pc-1");
        betaMachine = numberOf("beta-pc-1");
        typedPassword = "correct horse";
        ASSERT_EQ(run({"user", "add", "dana", "--role", "admin"}).Code, 0);
        typedPassword = "battery staple";
        ASSERT_EQ(run({"user", "add", "eli", "--role", "technician", "--tenant", "acme"}).Code, 0);
    }

    std::string numberOf(const std::string& machineID) {
        const auto shown = json::parse(run({"machine", "show", machineID, "--json"}).Out).value_or(json::Value{});
        return std::to_string(shown["machine"]["number"].get<std::int64_t>());
    }

    PanelAnswer panel(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& cookie = "", const std::string& csrf = "",
                      const std::string& contentType = "application/json") {
        platform::ServerRequest request{.method = method, .body = body, .remoteAddress = "203.0.113.9"};
        const auto query = target.find('?');
        request.path = target.substr(0, query);
        if (query != std::string::npos) {
            const auto pair = target.substr(query + 1);
            request.query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        }
        if (!body.empty()) request.headers.emplace_back("Content-Type", contentType);
        if (!cookie.empty()) request.headers.emplace_back("Cookie", "other=1; velkor_panel=" + cookie);
        if (!csrf.empty()) request.headers.emplace_back("X-CSRF-Token", csrf);
        const PanelApi api{.Db = db.get(), .Now = [this] { return now; }, .Tls = tls};
        auto response = answerPanel(api, request);
        if (!response) return {.Status = 0};
        PanelAnswer answer{.Status = response->status, .Raw = response->body, .Headers = response->headers};
        answer.Body = json::parse(response->body).value_or(json::Value{});
        for (const auto& [name, value] : response->headers) {
            if (name == "Set-Cookie") answer.Cookie = value;
        }
        return answer;
    }

    struct SignedIn {
        std::string Token;
        std::string Csrf;
    };

    SignedIn signIn(const std::string& name, const std::string& password) {
        const auto answer = panel("POST", "/panel/api/signin", json::write({{"name", name}, {"password", password}}));
        EXPECT_EQ(answer.Status, 200) << answer.Raw;
        const auto start = answer.Cookie.find('=') + 1;
        return {answer.Cookie.substr(start, answer.Cookie.find(';') - start), answer.Body.value("csrf", "")};
    }

    std::int64_t countOf(const std::string& sql, const Params& params = {}) {
        std::int64_t count = 0;
        inRead([&](Session& session) -> Result<void> {
            auto row = session.one(sql, params);
            if (!row) return fail(row.error());
            count = (*row)->integer(0);
            return {};
        });
        return count;
    }

    static std::vector<std::string> hostnames(const json::Value& fleet) {
        std::vector<std::string> names;
        for (const auto& m : fleet["machines"]) names.push_back(m["hostname"].get<std::string>());
        return names;
    }
};
VELKOR_ON_BOTH_ENGINES(Panel);

TEST_P(Panel, SignInSetsAStrictCookieAndKeepsOnlyItsHash) {
    const auto wrong = panel("POST", "/panel/api/signin", R"({"name":"dana","password":"wrong horse"})");
    EXPECT_EQ(wrong.Status, 403);
    EXPECT_EQ(wrong.Body["error"], "שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.");
    EXPECT_EQ(wrong.Cookie, "");

    const auto form = panel("POST", "/panel/api/signin", "name=dana&password=correct+horse", "", "",
                            "application/x-www-form-urlencoded");
    EXPECT_EQ(form.Status, 400) << "a form another site posts is not a sign-in";
    EXPECT_EQ(form.Cookie, "");

    for (const bool overTls : {false, true}) {
        tls = overTls;
        const auto good = panel("POST", "/panel/api/signin", R"({"name":"dana","password":"correct horse"})");
        ASSERT_EQ(good.Status, 200) << good.Raw;
        EXPECT_EQ(good.Body["user"]["name"], "dana");
        EXPECT_EQ(good.Body["user"]["role"], "admin");
        EXPECT_EQ(good.Body["user"]["tenants"], json::parse(R"(["acme","beta"])").value());
        EXPECT_EQ(good.Body["csrf"].get<std::string>().size(), 64u);
        const auto& cookie = good.Cookie;
        EXPECT_TRUE(cookie.starts_with("velkor_panel=")) << cookie;
        EXPECT_NE(cookie.find("; Path=/panel/; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, overTls) << cookie;
        const auto token = cookie.substr(13, 64);
        EXPECT_EQ(countOf("SELECT COUNT(*) FROM panel_sessions WHERE token_hash = ?", {token}), 0)
            << "the token is kept only as its hash";
    }
}

TEST_P(Panel, RoutesNeedALiveSession) {
    const auto session = signIn("dana", "correct horse");
    struct Case {
        std::string cookie;
        std::int64_t later;
        int status;
    };
    const std::vector<Case> cases = {
        {"", 0, 401},
        {"0123456789abcdef", 0, 401},
        {session.Token + "x", 0, 401},
        {session.Token, 0, 200},
        {session.Token, sessionIdleLimit - 1, 200},
        // Each use moves the limit on; past it unused, the session is over.
        {session.Token, 2 * sessionIdleLimit - 2, 200},
        {session.Token, 3 * sessionIdleLimit, 401},
    };
    const auto start = now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookie + " +" + std::to_string(c.later));
        now = start + c.later;
        for (const auto* target : {"/panel/api/me", "/panel/api/fleet"}) {
            EXPECT_EQ(panel("GET", target, "", c.cookie).Status, c.status) << target;
        }
    }
}

TEST_P(Panel, EveryChangeNeedsTheSessionsCsrfToken) {
    const auto dana = signIn("dana", "correct horse");
    const auto eli = signIn("eli", "battery staple");
    ASSERT_NE(dana.Csrf, eli.Csrf);
    const auto scan = json::write({{"machine", std::stoll(acmeMachine)}, {"type", "scan"}});
    for (const auto& csrf : {std::string{}, std::string("forged"), eli.Csrf, dana.Csrf.substr(0, 63) + "0"}) {
        SCOPED_TRACE(csrf);
        const auto refused = panel("POST", "/panel/api/jobs", scan, dana.Token, csrf);
        EXPECT_EQ(refused.Status, 403);
        EXPECT_EQ(refused.Body["error"], "הבקשה נדחתה. טענו את הדף מחדש ונסו שוב.");
        EXPECT_EQ(panel("POST", "/panel/api/signout", "", dana.Token, csrf).Status, 403);
    }
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM jobs"), 0) << "nothing queued without the token";

    const auto queued = panel("POST", "/panel/api/jobs", scan, dana.Token, dana.Csrf);
    EXPECT_EQ(queued.Status, 200) << queued.Raw;
    EXPECT_GT(queued.Body["job"].get<std::int64_t>(), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM jobs"), 1);

    const auto out = panel("POST", "/panel/api/signout", "", dana.Token, dana.Csrf);
    EXPECT_EQ(out.Status, 200);
    EXPECT_NE(out.Cookie.find("velkor_panel=; Path=/panel/"), std::string::npos) << out.Cookie;
    EXPECT_NE(out.Cookie.find("Max-Age=0"), std::string::npos) << out.Cookie;
    EXPECT_EQ(panel("GET", "/panel/api/me", "", dana.Token).Status, 401) << "signed out for good";
    EXPECT_EQ(panel("GET", "/panel/api/me", "", eli.Token).Status, 200) << "another session stays";
}

TEST_P(Panel, ATechnicianSeesAndChangesOnlyTheirTenants) {
    const auto eli = signIn("eli", "battery staple");
    const auto fleet = panel("GET", "/panel/api/fleet", "", eli.Token);
    ASSERT_EQ(fleet.Status, 200);
    EXPECT_EQ(hostnames(fleet.Body), std::vector<std::string>{"ACME-1"});
    EXPECT_EQ(fleet.Body["tenants"], json::parse(R"(["acme"])").value());

    const auto own = panel("GET", "/panel/api/machine?number=" + acmeMachine, "", eli.Token);
    EXPECT_EQ(own.Status, 200);
    EXPECT_EQ(own.Body["machine"]["hostname"], "ACME-1");

    // Another tenant's machine is answered as one that does not exist.
    const auto missing = panel("GET", "/panel/api/machine?number=999999", "", eli.Token);
    for (const auto& target : {"/panel/api/machine?number=" + betaMachine, std::string("/panel/api/machine?number=999999"),
                               std::string("/panel/api/machine?number=x"), std::string("/panel/api/machine")}) {
        SCOPED_TRACE(target);
        const auto other = panel("GET", target, "", eli.Token);
        EXPECT_EQ(other.Status, 404);
        EXPECT_EQ(other.Raw, missing.Raw);
    }
    const auto beta = std::stoll(betaMachine);
    for (const auto& [route, body] : std::vector<std::pair<std::string, json::Value>>{
             {"jobs", {{"machine", beta}, {"type", "scan"}}},
             {"jobs", {{"machine", beta}, {"type", "install_all"}}},
             {"approve", {{"machine", beta}}}}) {
        SCOPED_TRACE(route);
        const auto refused = panel("POST", "/panel/api/" + route, json::write(body), eli.Token, eli.Csrf);
        EXPECT_EQ(refused.Status, 404);
        EXPECT_EQ(refused.Body["error"], missing.Body["error"]);
    }
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM jobs"), 0);

    const auto dana = signIn("dana", "correct horse");
    EXPECT_EQ(hostnames(panel("GET", "/panel/api/fleet", "", dana.Token).Body),
              (std::vector<std::string>{"ACME-1", "BETA-1"}))
        << "an admin sees every tenant";
}

TEST_P(Panel, JobsFromThePanelTable) {
    const auto dana = signIn("dana", "correct horse");
    const auto number = std::stoll(acmeMachine);
    struct Case {
        json::Value body;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"machine", number}, {"type", "scan"}}, 200},
        {{{"machine", number}, {"type", "install_all"}}, 200},
        {{{"machine", number}, {"type", "install"}, {"refs", json::Value::array()}}, 400},
        {{{"machine", number}, {"type", "install"}, {"refs", {"no-such-row"}}}, 400},
        {{{"machine", number}, {"type", "reboot"}}, 400},
        {{{"type", "scan"}}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::write(c.body));
        EXPECT_EQ(panel("POST", "/panel/api/jobs", json::write(c.body), dana.Token, dana.Csrf).Status, c.status);
    }
    const auto shown = panel("GET", "/panel/api/machine?number=" + acmeMachine, "", dana.Token);
    std::vector<std::string> types;
    for (const auto& job : shown.Body["jobs"]) types.push_back(job["type"].get<std::string>());
    std::ranges::sort(types);
    EXPECT_EQ(types, (std::vector<std::string>{"install_all", "scan"}));
}

TEST_P(Panel, ThePageUnderAnyPrefixWithItsPolicy) {
    const auto page = panel("GET", "/panel/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Raw.find("<html lang=\"he\" dir=\"rtl\">"), std::string::npos);
    const auto policy = std::ranges::find_if(page.Headers, [](const auto& h) { return h.first == "Content-Security-Policy"; });
    ASSERT_NE(policy, page.Headers.end());
    EXPECT_NE(policy->second.find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(panel("GET", "/panel/panel.js").Status, 200);
    EXPECT_EQ(panel("GET", "/panel/../server.secret").Status, 404);
    EXPECT_EQ(panel("GET", "/panel/api/signin").Status, 404);
    EXPECT_EQ(panel("GET", "/api/jobs.php").Status, 0) << "the agents' paths are not the panel's";
    const auto bare = panel("GET", "/support/panel");
    EXPECT_EQ(bare.Status, 308);

    // Behind a proxy's prefix the cookie is the prefix's.
    const auto good = panel("POST", "/support/panel/api/signin", R"({"name":"dana","password":"correct horse"})");
    EXPECT_NE(good.Cookie.find("; Path=/support/panel/;"), std::string::npos) << good.Cookie;
    const auto token = good.Cookie.substr(13, 64);
    EXPECT_EQ(panel("GET", "/support/panel/api/me", "", token).Status, 200);
}

} // namespace
} // namespace velkor::test
