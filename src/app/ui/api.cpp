/*
 * Answers the interface's HTTP requests. The handler from routes checks the Host header first,
 * then looks the path up among the API routes and treats any other path as the name of an embedded
 * file. API paths also need the app's token, and an accepted API request marks the interface as
 * seen before its route runs; static files need no token and leave that mark alone. Routes answer
 * with JSON, mostly an "ok" flag with a few extra fields. The handler holds the App by reference,
 * so the App must outlive it.
 */
#include "app/ui/api.h"

#include <map>

#include "app/agent/agent_task.h"
#include "app/remote/remote.h"
#include "app_files.h"
#include "base/json.h"
#include "base/text.h"
#include "common/config.h"
#include "wire/server_url.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using platform::ServerRequest;
using platform::ServerResponse;

constexpr auto enrolLimit = 20s;

struct InstallBody {
    std::vector<std::string> ids;
    bool skipRestore = false;
};
template <class F>
void fields(F& f, InstallBody& b) {
    f("ids", b.ids);
    f("skipRestore", b.skipRestore);
}

struct SettingsBody {
    std::string serverUrl;
    std::string enrollKey;
};
template <class F>
void fields(F& f, SettingsBody& b) {
    f("serverUrl", b.serverUrl);
    f("enrollKey", b.enrollKey);
}

ServerResponse forbidden() { return {.status = 403, .body = "forbidden\n"}; }

// The Host header names the loopback host by name and carries a port, so a page
// of another site that a DNS name points at 127.0.0.1 is refused.
bool loopbackHost(const std::optional<std::string>& host) {
    if (!host) return false;
    // The last colon splits off the port: "localhost:8080" gives "localhost". The name must then
    // match exactly, so "LOCALHOST:8080" is refused.
    const auto colon = host->rfind(':');
    if (colon == std::string::npos) return false;
    const std::string_view name = std::string_view(*host).substr(0, colon);
    return name == "127.0.0.1" || name == "localhost";
}

// Compares in time that depends only on the lengths, which are not secret.
bool sameToken(std::string_view given, std::string_view token) {
    // Also keeps the loop below inside given, since it runs to token.size().
    if (given.size() != token.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

// Either the X-Token header or the query parameter "t" is enough; a wrong header does not rule out
// a right query value.
bool hasToken(const ServerRequest& request, std::string_view token) {
    if (auto header = request.header("X-Token"); header && sameToken(*header, token)) return true;
    const auto query = request.query.find("t");
    return query != request.query.end() && sameToken(query->second, token);
}

std::string contentTypeOf(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

ServerResponse notFound() { return {.status = 404, .headers = {{"Cache-Control", "no-store"}}, .body = "404 page not found\n"}; }

ServerResponse staticFile(const ServerRequest& request) {
    if (!request.path.starts_with('/')) return notFound(); // an empty target, "*" and the like name no file
    // The leading slash is dropped to form the key: "/app.js" is looked up as "ui/app.js", and "/"
    // as "ui/index.html".
    const std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
    auto bytes = app_files::find("ui/" + name);
    if (!bytes) return notFound();
    return {.contentType = contentTypeOf(name), .headers = {{"Cache-Control", "no-store"}}, .body = std::string(*bytes)};
}

ServerResponse jsonAnswer(const json::Value& value) {
    return {.contentType = "application/json; charset=utf-8",
            .headers = {{"Cache-Control", "no-store"}},
            .body = json::write(value) + "\n"};
}

json::Value okAnswer(bool ok) { return {{"ok", ok}}; }

// Acceptance is tied to one version: when termsVersion changes, the stored value no longer
// matches, and scans and installations answer ok false until the terms are accepted again.
bool termsAccepted() { return loadConfig().TermsVersion == termsVersion; }

json::Value saveTerms() {
    return okAnswer(updateConfig([](Config& config) { config.TermsVersion = termsVersion; }).has_value());
}

json::Value dismiss(App& app) {
    app.set([](WorkflowState& s) {
        // While work is running the state stays as it is; the answer is ok all the same.
        if (s.busy) return;
        if (!s.Result) {
            s.Phase = "idle";
            return;
        }
        s.Phase = "results";
        for (auto& driver : s.Result->Drivers) {
            // Finished drivers keep their mark when the list is shown again; every other status is
            // reset.
            if (driver.Status != "done") driver.Status.clear();
        }
    });
    return okAnswer(true);
}

json::Value readSettings() {
    const Config config = loadConfig();
    return {{"connected", !config.MachineToken.empty()},
            {"enrollKey", config.EnrollKey},
            {"ok", true},
            {"serverUrl", config.ServerURL}};
}

json::Value writeSettings(const ServerRequest& request, const ApiHooks& hooks) {
    SettingsBody body;
    (void)json::unmarshal(request.body, body); // unreadable: empty
    const std::string url = normalizeSettingsURL(body.serverUrl);
    const std::string key(trimSpace(body.enrollKey));
    // An empty URL passes this check: it is how a server is removed, and the code below stores it
    // and returns without enrolling.
    if (!url.empty() && !allowedServerURL(url)) return {{"error", std::string(msgServerURLRefused)}, {"ok", false}};
    auto saved = updateConfig([&](Config& config) {
        // A new server or key must not keep the token another enrolment issued.
        if (url != config.ServerURL || key != config.EnrollKey) config.MachineToken.clear();
        config.ServerURL = url;
        config.EnrollKey = key;
    });
    if (!saved) return {{"error", saved.error().text()}, {"ok", false}};
    if (url.empty()) return {{"message", ""}, {"ok", true}};

    // The settings are already stored here, so an enrolment that fails or runs out of time keeps
    // them and answers ok false with the reason.
    Remote remote = newRemote();
    ScopedContext limit(Context::background(), enrolLimit);
    if (auto enrolled = remote.ensureEnrolled(limit); !enrolled) {
        return {{"error", std::string(msgSavedButNotConnected) + enrolled.error().text()}, {"ok", false}};
    }
    hooks.ensureAgentTask(Context::background());
    return {{"message", std::string(msgConnected)}, {"ok", true}};
}

using ApiRoute = std::function<json::Value(const ServerRequest&)>;

// hooks refers to a parameter of routes that is gone once routes returns, so the lambdas that need
// it take a copy.
std::map<std::string, ApiRoute> apiRoutes(App& app, const ApiHooks& hooks) {
    const auto post = [](const ServerRequest& r) { return r.method == "POST"; };
    return {
        {"/api/ping", [](const ServerRequest&) { return okAnswer(true); }},
        {"/api/state", [&app](const ServerRequest&) { return json::encode(app.snapshot()); }},
        {"/api/terms", [post](const ServerRequest& r) { return post(r) ? saveTerms() : okAnswer(false); }},
        {"/api/scan",
         [&app, post](const ServerRequest& r) { return okAnswer(post(r) && termsAccepted() && app.startScan()); }},
        {"/api/install",
         [&app, post](const ServerRequest& r) {
             InstallBody body;
             (void)json::unmarshal(r.body, body); // unreadable: nothing to install
             // The conditions are tested from left to right, so startInstall is not called for
             // anything but a POST with accepted terms.
             return okAnswer(post(r) && termsAccepted() && app.startInstall(body.ids, body.skipRestore));
         }},
        {"/api/dismiss", [&app](const ServerRequest&) { return dismiss(app); }},
        {"/api/reboot",
         [hooks, post](const ServerRequest& r) {
             return okAnswer(post(r) && hooks.reboot(Context::background()).has_value());
         }},
        {"/api/settings",
         [hooks, post](const ServerRequest& r) { return post(r) ? writeSettings(r, hooks) : readSettings(); }},
    };
}

} // namespace

ApiHooks ApiHooks::real() { return {.reboot = velkor::rebootNow, .ensureAgentTask = velkor::ensureAgentTask}; }

std::string normalizeSettingsURL(std::string_view url) {
    std::string out(trimRight(trimSpace(url), '/'));
    // Any scheme stays, in any case, for allowedServerURL to judge.
    if (!out.empty() && out.find("://") == std::string::npos) out = "https://" + out;
    return out;
}

platform::RequestHandler routes(App& app, ApiHooks hooks) {
    return [&app, api = apiRoutes(app, hooks)](const ServerRequest& request) {
        ServerResponse response;
        if (!loopbackHost(request.header("Host"))) {
            response = forbidden();
        } else if (auto route = api.find(request.path); route == api.end()) {
            response = staticFile(request);
        } else if (!hasToken(request, app.token())) {
            response = forbidden();
        } else {
            app.set([](WorkflowState& s) {
                s.lastSeen = Clock::now();
                s.seenOnce = true;
            });
            response = jsonAnswer(route->second(request));
        }
        // Added after the branches, so refusals and static files carry these headers too.
        response.headers.emplace_back("X-Frame-Options", "DENY");
        response.headers.emplace_back("Referrer-Policy", "no-referrer"); // the page's address holds the token
        return response;
    };
}

} // namespace velkor
