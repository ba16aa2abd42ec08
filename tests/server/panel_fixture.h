#pragma once
// The control panel answered in process, on a server of either engine: its
// requests as the browser sends them, signed in as the fixture's users (an admin,
// dana, and eli, a technician of acme only).

#include <filesystem>
#include <map>

#include "server/audit/audit_log.h"
#include "server/core/data_folder.h"
#include "server/panel/authenticators.h"
#include "server/panel/panel_api.h"
#include "server_fixture.h"
#include "totp_codes.h"

namespace velkor::test {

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
    SignInLimits signIns; // the process's, as serve keeps them
    bool techniciansWithoutCode = false;
    std::string publicURL = "https://support.example.com/velkor"; // serve's --public-url
    std::string setupFile = dir.file("VelkorDrivers-Setup.exe");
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
        return answered(request);
    }

    PanelAnswer answered(const platform::ServerRequest& request) {
        const PanelApi api{.Db = db.get(), .Now = [this] { return now; }, .Tls = tls, .SetupFile = setupFile,
                           .AuditKey = auditChainKey(secret), .Store = store.get(), .MaxUpload = maxUpload,
                           .SignIns = &signIns, .AuthenticatorKey = authenticatorKey(secret),
                           .TechniciansWithoutCode = techniciansWithoutCode, .PublicURL = publicURL};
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

    // The next code of name's authenticator, which is given one (user totp) at
    // the first call: a code of a later step each time, within a step of now.
    std::string nextCode(const std::string& name) {
        auto& secret = secrets[name];
        if (secret.empty()) {
            const auto enrolled = run({"user", "totp", name});
            EXPECT_EQ(enrolled.Code, 0) << enrolled.Err;
            secret = secretOfUri(enrolled.Out);
        }
        auto& step = lastSteps[name];
        step = std::max(step + 1, now / 30 - 1);
        EXPECT_LE(step, now / 30 + 1) << "more sign-ins of " << name << " than codes near now";
        return totpCode(secret, step * 30);
    }

    // A sign-in as the page sends it, with the next code of name's authenticator.
    PanelAnswer signInAnswer(const std::string& name, const std::string& password,
                             const std::string& path = "/panel/api/signin") {
        return panel("POST", path, json::write({{"name", name}, {"password", password}, {"code", nextCode(name)}}));
    }

    SignedIn signIn(const std::string& name, const std::string& password) {
        auto answer = signInAnswer(name, password);
        EXPECT_EQ(answer.Status, 200) << answer.Raw;
        const auto start = answer.Cookie.find('=') + 1;
        return {answer.Cookie.substr(start, answer.Cookie.find(';') - start), answer.Body.value("csrf", "")};
    }

    std::map<std::string, std::string> secrets; // of the authenticators given, by user
    std::map<std::string, std::int64_t> lastSteps;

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

    // An upload's body as the listener hands it over: in pieces, ending whole or,
    // after the first piece, as EndsEarly says.
    struct Upload {
        std::string Bytes;
        std::optional<platform::BodyEnd> EndsEarly;
    };
    bool bodyRead = false;
    static constexpr std::uint64_t maxUpload = 64 * 1024 * 1024;

    PanelAnswer upload(const std::string& meta, const Upload& body, const SignedIn& as, bool withCsrf = true) {
        platform::ServerRequest request{.method = "POST", .path = "/panel/api/packages/upload",
                                        .remoteAddress = "203.0.113.9"};
        request.query["meta"] = meta;
        request.headers = {{"Content-Type", "application/octet-stream"}, {"Cookie", "velkor_panel=" + as.Token}};
        if (withCsrf) request.headers.emplace_back("X-CSRF-Token", as.Csrf);
        bodyRead = false;
        request.readBody = [&](const std::function<bool(std::string_view)>& piece) {
            bodyRead = true;
            constexpr std::size_t pieceSize = 64 * 1024;
            for (std::size_t at = 0; at < body.Bytes.size(); at += pieceSize) {
                if (!piece(std::string_view(body.Bytes).substr(at, pieceSize))) return platform::BodyEnd::stopped;
                if (body.EndsEarly) return *body.EndsEarly;
            }
            return body.EndsEarly.value_or(platform::BodyEnd::whole);
        };
        EXPECT_TRUE(server::panelStreamsBody(request.method, request.path));
        return answered(request);
    }

    // Every file in the package store, finished or not.
    std::size_t filesInStore() {
        const auto folder = server::openDataFolder(dataPath);
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder->packagesFolder())) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    static std::vector<std::string> hostnames(const json::Value& fleet) {
        std::vector<std::string> names;
        for (const auto& m : fleet["machines"]) names.push_back(m["hostname"].get<std::string>());
        return names;
    }
};

} // namespace velkor::test
