#include <charconv>
#include <iostream>
#include <ostream>

#include "base/json.h"
#include "platform/http_server.h"
#include "platform/signals.h"
#include "server/api/agent_api.h"
#include "server/audit/audit_log.h"
#include "server/catalogue/rollout.h"
#include "server/cli/command_env.h"
#include "server/core/log.h"
#include "server/jobs/jobs.h"
#include "server/panel/authenticators.h"
#include "server/panel/panel_api.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view defaultListen = "127.0.0.1:8080";
// The largest package uploaded from the panel, in MiB: driver bundles past 1 GB exist.
constexpr std::int64_t defaultMaxUploadMiB = 4096;
// How often the server's own rounds run (sweep below).
constexpr auto sweepEvery = 60s;

struct ListenAddress {
    std::string Host;
    int Port = 0;
};

Result<ListenAddress> parseListen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen takes HOST:PORT");
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto digits = text.substr(colon + 1);
    int port = -1;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr != digits.data() + digits.size() ||
        port < 0 || port > 65535 || host.empty()) {
        return fail("--listen takes HOST:PORT, PORT from 0 to 65535");
    }
    return ListenAddress{host, port};
}

bool isLoopback(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

platform::ServerResponse notFound() {
    return {.status = 404,
            .contentType = "application/json; charset=utf-8",
            .body = json::write(json::Value{{"ok", false}, {"error", "not found"}})};
}

// The server's own rounds: jobs that went quiet are marked lost, and rollout
// rings that have earned it are promoted.
void sweep(Database& db, std::int64_t now) {
    if (auto swept = db.write([now](Session& session) { return markLostJobs(session, now); }); !swept) {
        logLine("jobs: " + swept.error().text());
    }
    std::vector<std::int64_t> promoted;
    auto done = db.write([&](Session& session) -> Result<void> {
        auto due = promoteDueRollouts(session, now);
        if (!due) return fail(due.error());
        promoted = std::move(*due);
        return {};
    });
    if (!done) logLine("rollout: " + done.error().text());
    for (const auto package : promoted) logLine("rollout: package " + std::to_string(package) + " promoted to the next ring");
}

} // namespace

int serve(const CommandEnv& env) {
    // Before any thread starts, so that every thread leaves the signals to the wait below.
    platform::holdServiceSignals();
    auto listen = parseListen(env.Args.value("--listen").value_or(std::string(defaultListen)));
    if (!listen) return failed(env, listen.error());
    const auto cert = env.Args.value("--tls-cert").value_or("");
    const auto key = env.Args.value("--tls-key").value_or("");
    if (cert.empty() != key.empty()) return failed(env, Error("--tls-cert and --tls-key go together"));
    const bool tls = !cert.empty();
    if (!tls && !isLoopback(listen->Host) && !env.Args.flag("--insecure-http")) {
        return failed(env, Error("plain HTTP is served on the loopback only; give --tls-cert and --tls-key, or "
                                 "--insecure-http behind a TLS reverse proxy"));
    }
    Result<std::int64_t> maxUpload = defaultMaxUploadMiB;
    if (const auto text = env.Args.value("--max-upload-mb")) maxUpload = positiveNumber("--max-upload-mb", *text);
    if (!maxUpload) return failed(env, maxUpload.error());
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto secret = serverSecret(*folder);
    if (!secret) return failed(env, secret.error());
    auto db = env.database();
    if (!db) return failed(env, db.error());
    const PackageStore store(folder->packagesFolder());
    // What an upload cut short by a crash left would otherwise stay for good.
    store.removeAbandonedUploads();
    EnrolLimiter enrolLimiter;
    SignInLimits signIns;
    const AgentApi api{.Db = db->get(), .Store = &store, .Secret = *secret, .Now = env.Now, .Limiter = &enrolLimiter};
    // Plain HTTP away from the loopback is allowed only behind a TLS proxy, so the
    // browser reaches the panel over TLS there too.
    const PanelApi panel{.Db = db->get(), .Now = env.Now, .Tls = tls || env.Args.flag("--insecure-http"),
                         .SetupFile = env.Args.value("--setup").value_or(folder->setupFile()),
                         .AuditKey = auditChainKey(*secret), .Store = &store,
                         .MaxUpload = static_cast<std::uint64_t>(*maxUpload) * 1024 * 1024, .SignIns = &signIns,
                         .AuthenticatorKey = authenticatorKey(*secret),
                         .TechniciansWithoutCode = env.Args.flag("--technicians-without-code")};

    platform::ServerLimits limits{.readTimeout = 30s, .maxConnections = 1024, .maxBody = 8 * 1024 * 1024,
                                  .streamed = panelStreamsBody,
                                  .maxStreamedBody = panel.MaxUpload,
                                  .host = listen->Host, .tlsCertFile = cert, .tlsKeyFile = key};
    auto server = platform::HttpServer::start(
        listen->Port,
        [&api, &panel](const platform::ServerRequest& request) {
            if (auto answer = answerPanel(panel, request)) return *answer;
            return answerAgent(api, request).value_or(notFound());
        },
        limits);
    if (!server) return failed(env, server.error());
    env.Out << "velkor-server: listening on " << (tls ? "https://" : "http://") << listen->Host << ":" << (*server)->port() << std::endl;
    logLine("velkor-server: serving " + folder->Path);

    for (auto next = std::chrono::steady_clock::now();;) {
        if (std::chrono::steady_clock::now() >= next) {
            sweep(**db, env.Now());
            next = std::chrono::steady_clock::now() + sweepEvery;
        }
        const auto signal = platform::waitForSignal(std::chrono::duration_cast<std::chrono::milliseconds>(sweepEvery));
        if (signal == platform::ServiceSignal::stop) break;
        if (signal == platform::ServiceSignal::reload && tls) {
            auto reloaded = (*server)->reloadTls();
            logLine(reloaded ? "tls: certificate and key read again" : "tls: kept the old certificate: " + reloaded.error().text());
        }
    }
    logLine("velkor-server: stopping");
    (*server)->stop(10s);
    return 0;
}

} // namespace velkor::server
