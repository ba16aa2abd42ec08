#include <atomic>
#include <iostream>
#include <ostream>

#include "base/json.h"
#include "platform/file_lock.h"
#include "platform/http_server.h"
#include "platform/signals.h"
#include "server/agents/agent_rollout.h"
#include "server/api/agent_api.h"
#include "server/audit/audit_log.h"
#include "server/catalogue/rollout.h"
#include "server/cli/command_env.h"
#include "server/cli/listen_address.h"
#include "server/cli/retention.h"
#include "server/core/forwarded_client.h"
#include "server/core/log.h"
#include "server/core/public_url.h"
#include "server/core/secret_fingerprint.h"
#include "server/core/version.h"
#include "server/fleet/machines.h"
#include "server/jobs/jobs.h"
#include "server/reports/report_limits.h"
#include "server/reports/reports.h"
#include "server/observe/health.h"
#include "server/observe/metrics_route.h"
#include "server/observe/route_names.h"
#include "server/panel/authenticators.h"
#include "server/panel/panel_api.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view defaultListen = "127.0.0.1:8080";
// The largest package uploaded from the panel, in MiB: driver bundles past 1 GB exist.
constexpr std::int64_t defaultMaxUploadMiB = 4096;
// Connections open at once from one address: a site's agents behind one NAT poll
// a few at a time; a reverse proxy on the same box needs more (--max-connections-per-address).
constexpr std::int64_t defaultPerAddress = 32;
// How often the server's own rounds run (sweep below).
constexpr auto sweepEvery = 60s;

platform::ServerResponse notFound() {
    return {.status = 404,
            .contentType = "application/json; charset=utf-8",
            .body = json::write(json::Value{{"ok", false}, {"error", "not found"}})};
}

// The agent versions' round: trials that ran out pause a version, rings that
// have earned it are promoted.
void sweepAgents(Database& db, std::int64_t now, std::int64_t trialHours) {
    std::vector<std::string> lines;
    auto done = db.write([&](Session& session) -> Result<void> {
        auto changes = sweepAgentVersions(session, now, trialHours);
        if (!changes) return fail(changes.error());
        lines = std::move(*changes);
        return {};
    });
    if (!done) logLine("rollout: agent versions: " + done.error().text());
    for (const auto& line : lines) logLine("rollout: " + line);
}

// The server's own rounds: jobs that went quiet are marked lost, rollout rings
// (of packages and of agent versions) that have earned it are promoted, installations that went quiet beside a later
// enrolment are handed over, and what is older than its retention is pruned.
void sweep(Database& db, std::int64_t now, const Retention& retention, std::string_view auditKey,
           std::int64_t agentTrialHours) {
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
    sweepAgents(db, now, agentTrialHours);
    std::int64_t handed = 0;
    auto handing = db.write([&](Session& session) -> Result<void> {
        auto count = handOverSilent(session, now);
        if (!count) return fail(count.error());
        handed = *count;
        return {};
    });
    if (!handing) logLine("machines: " + handing.error().text());
    if (handed > 0) logLine("machines: " + std::to_string(handed) + " silent installations handed to their newer enrolment");
    pruneOld(db, now, retention, auditKey);
    for (const auto package : promoted) logLine("rollout: package " + std::to_string(package) + " promoted to the next ring");
}

platform::ServerResponse failedRequest(const platform::ServerRequest& request, std::string_view cause) {
    logLine("request failed: 500 " + request.method + " " + request.path + " from " + request.remoteAddress + ": " +
            std::string(cause));
    return {.status = 500, .body = "internal error\n"};
}

// What the agents, the panel, the health check and the metrics answer, each
// request counted under its route's pattern once answered. A handler's exception
// would otherwise be answered 500 by the listener with nothing in the log.
struct Answering {
    const AgentApi& Agents;
    const PanelApi& Panel;
    HealthCheck& Health;
    const MetricsSources& Metrics;
    const AddressRanges& Proxies;

    platform::ServerResponse answer(const platform::ServerRequest& request) const {
        if (request.method == "GET" && request.path == healthPath) return Health.answer();
        if (request.method == "GET" && request.path == metricsPath) return answerMetrics(Metrics, request).value_or(notFound());
        if (auto answer = answerPanel(Panel, request)) return *answer;
        return answerAgent(Agents, request).value_or(notFound());
    }

    // The client's address is settled here, once, so that the limiters, the audit
    // log, the log and the machines' last-seen address all see the same one.
    platform::ServerResponse operator()(const platform::ServerRequest& request) const {
        return answerForClient(request, Proxies, [this](const platform::ServerRequest& seen) { return counted(seen); });
    }

    platform::ServerResponse counted(const platform::ServerRequest& request) const {
        const auto started = std::chrono::steady_clock::now();
        platform::ServerResponse response;
        try {
            response = answer(request);
        } catch (const std::exception& e) {
            response = failedRequest(request, e.what());
        } catch (...) {
            response = failedRequest(request, "an exception of no standard type");
        }
        Metrics.Requests->count(request.method, routeOf(request), response.status, std::chrono::steady_clock::now() - started);
        return response;
    }
};

std::string_view engineName(Engine engine) { return engine == Engine::postgres ? "postgresql" : "sqlite"; }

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
    if (!tls && !isLoopbackHost(listen->Host) && !env.Args.flag("--insecure-http")) {
        return failed(env, Error("plain HTTP is served on the loopback only; give --tls-cert and --tls-key, or "
                                 "--insecure-http behind a TLS reverse proxy"));
    }
    Result<std::int64_t> maxUpload = defaultMaxUploadMiB;
    if (const auto text = env.Args.value("--max-upload-mb")) maxUpload = positiveNumber("--max-upload-mb", *text);
    if (!maxUpload) return failed(env, maxUpload.error());
    auto retention = retentionOf(env.Args);
    if (!retention) return failed(env, retention.error());
    Result<std::int64_t> reportsPerHour = hourlyReports;
    if (const auto text = env.Args.value("--reports-per-hour")) reportsPerHour = positiveNumber("--reports-per-hour", *text);
    if (!reportsPerHour) return failed(env, reportsPerHour.error());
    Result<std::int64_t> perAddress = defaultPerAddress;
    if (const auto text = env.Args.value("--max-connections-per-address")) {
        perAddress = positiveNumber("--max-connections-per-address", *text);
    }
    if (!perAddress) return failed(env, perAddress.error());
    auto trialHours = agentTrialHoursOf(env);
    if (!trialHours) return failed(env, trialHours.error());
    Result<std::string> publicURL = std::string();
    if (const auto text = env.Args.value("--public-url")) publicURL = parsePublicURL(*text);
    if (!publicURL) return failed(env, publicURL.error());
    auto proxies = AddressRanges::parse(env.Args.values("--trusted-proxy"));
    if (!proxies) return failed(env, Error("--trusted-proxy: " + proxies.error().text()));
    auto metricsAllowed = AddressRanges::loopback();
    if (const auto ranges = env.Args.values("--metrics-allow"); !ranges.empty()) {
        auto parsed = AddressRanges::parse(ranges);
        if (!parsed) return failed(env, wrap("--metrics-allow", parsed.error()));
        metricsAllowed = std::move(*parsed);
    }
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    // Shared: other servers may use the folder too; a restore needs it alone.
    auto inUse = platform::FileLock::tryAcquire(folder->lockFile(), platform::FileLock::Mode::shared);
    if (!inUse) return failed(env, inUse.error());
    if (!*inUse) return failed(env, Error("a restore or a migration is running on " + folder->Path));
    auto opened = env.database();
    if (!opened) return failed(env, opened.error());
    auto secret = matchedServerSecret(*folder, **opened, env.Now());
    if (!secret) return failed(env, secret.error());
    const auto engine = (*opened)->engine();
    TimedDatabase db(std::move(*opened));
    const PackageStore store(folder->packagesFolder());
    // What an upload cut short by a crash left would otherwise stay for good.
    store.removeAbandonedUploads();
    EnrolLimiter enrolLimiter;
    SignInLimits signIns;
    Tallies counts;
    const AgentApi api{.Db = &db, .Store = &store, .Secret = *secret, .Now = env.Now, .Limiter = &enrolLimiter,
                       .ReportsPerHour = *reportsPerHour, .Counts = &counts, .AgentTrialHours = *trialHours};
    // Plain HTTP away from the loopback is allowed only behind a TLS proxy, so the
    // browser reaches the panel over TLS there too.
    const PanelApi panel{.Db = &db, .Now = env.Now, .Tls = tls || env.Args.flag("--insecure-http"),
                         .SetupFile = env.Args.value("--setup").value_or(folder->setupFile()),
                         .AuditKey = auditChainKey(*secret), .Store = &store,
                         .MaxUpload = static_cast<std::uint64_t>(*maxUpload) * 1024 * 1024, .SignIns = &signIns,
                         .AuthenticatorKey = authenticatorKey(*secret),
                         .TechniciansWithoutCode = env.Args.flag("--technicians-without-code"),
                         .PublicURL = *publicURL, .Counts = &counts, .AgentTrialHours = *trialHours};

    platform::ServerLimits limits{.readTimeout = 30s, .headerTimeout = 10s, .handshakeTimeout = 5s,
                                  .maxConnections = 1024,
                                  .maxPerAddress = static_cast<std::size_t>(*perAddress),
                                  .maxBody = 8 * 1024 * 1024,
                                  .streamed = panelStreamsBody,
                                  .takesBody = [](std::string_view method, std::string_view path) {
                                      return panelTakesBody(method, path) || agentTakesBody(method, path);
                                  },
                                  .maxStreamedBody = panel.MaxUpload,
                                  .host = listen->Host, .tlsCertFile = cert, .tlsKeyFile = key};
    HealthCheck health(db, store);
    RequestMetrics requests(serverRouteNames());
    FleetGaugeCache fleet;
    // The listener exists only once started, and is stopped before this goes.
    std::atomic<const platform::HttpServer*> listener = nullptr;
    const MetricsSources metrics{.Requests = &requests, .Counts = &counts, .Db = &db, .Fleet = &fleet,
                                 .OpenConnections = [&listener] {
                                     const auto* serving = listener.load();
                                     return serving != nullptr ? serving->openConnections() : 0;
                                 },
                                 .Now = env.Now, .Allowed = std::move(metricsAllowed)};
    auto server = platform::HttpServer::start(listen->Port, Answering{api, panel, health, metrics, *proxies}, limits);
    if (!server) return failed(env, server.error());
    listener = server->get();
    const auto address = std::string(tls ? "https://" : "http://") + listen->Host + ":" + std::to_string((*server)->port());
    env.Out << "velkor-server: listening on " << address << std::endl;
    logLine("velkor-server " + std::string(serverVersion()) + " started: engine=" + std::string(engineName(engine)) +
            " data=\"" + folder->Path + "\" listen=" + address);
    logLine(publicURL->empty() ? "velkor-server: no --public-url, so the panel personalises no setup"
                               : "velkor-server: customers' PCs reach this server at " + *publicURL);
    if (!proxies->empty()) {
        logLine("velkor-server: forwarding headers believed from " + std::to_string(env.Args.values("--trusted-proxy").size()) +
                " trusted proxy ranges");
    }

    for (auto next = std::chrono::steady_clock::now();;) {
        if (std::chrono::steady_clock::now() >= next) {
            sweep(db, env.Now(), *retention, panel.AuditKey, *trialHours);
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
