#include <iostream>
#include <ostream>

#include "base/json.h"
#include "platform/file_lock.h"
#include "platform/http_server.h"
#include "platform/signals.h"
#include "server/api/agent_api.h"
#include "server/audit/audit_log.h"
#include "server/catalogue/rollout.h"
#include "server/cli/command_env.h"
#include "server/cli/listen_address.h"
#include "server/core/log.h"
#include "server/core/secret_fingerprint.h"
#include "server/fleet/machines.h"
#include "server/jobs/jobs.h"
#include "server/reports/report_limits.h"
#include "server/reports/reports.h"
#include "server/panel/authenticators.h"
#include "server/panel/panel_api.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view defaultListen = "127.0.0.1:8080";
// The largest package uploaded from the panel, in MiB: driver bundles past 1 GB exist.
constexpr std::int64_t defaultMaxUploadMiB = 4096;
// How long the driver history is kept, in days, unless --history-days says otherwise.
constexpr std::int64_t defaultHistoryDays = 400;
constexpr std::int64_t maxHistoryDays = 100 * 366;
// History deleted per round at most: a backlog goes over several rounds.
constexpr int pruneBatchesPerRound = 10;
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

// The server's own rounds: jobs that went quiet are marked lost, rollout rings
// that have earned it are promoted, installations that went quiet beside a later
// enrolment are handed over, and old history is pruned.
void pruneOldHistory(Database& db, std::int64_t now, std::int64_t historyDays) {
    std::int64_t pruned = 0;
    for (int batch = 0; batch < pruneBatchesPerRound; ++batch) {
        std::int64_t gone = 0;
        auto done = db.write([&](Session& session) -> Result<void> {
            auto count = pruneHistory(session, now - historyDays * 24 * 60 * 60);
            if (!count) return fail(count.error());
            gone = *count;
            return {};
        });
        if (!done) {
            logLine("history: " + done.error().text());
            break;
        }
        pruned += gone;
        if (gone < historyPruneBatch) break;
    }
    if (pruned > 0) logLine("history: " + std::to_string(pruned) + " row changes older than " +
                            std::to_string(historyDays) + " days pruned");
}

void sweep(Database& db, std::int64_t now, std::int64_t historyDays) {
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
    std::int64_t handed = 0;
    auto handing = db.write([&](Session& session) -> Result<void> {
        auto count = handOverSilent(session, now);
        if (!count) return fail(count.error());
        handed = *count;
        return {};
    });
    if (!handing) logLine("machines: " + handing.error().text());
    if (handed > 0) logLine("machines: " + std::to_string(handed) + " silent installations handed to their newer enrolment");
    pruneOldHistory(db, now, historyDays);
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
    if (!tls && !isLoopbackHost(listen->Host) && !env.Args.flag("--insecure-http")) {
        return failed(env, Error("plain HTTP is served on the loopback only; give --tls-cert and --tls-key, or "
                                 "--insecure-http behind a TLS reverse proxy"));
    }
    Result<std::int64_t> maxUpload = defaultMaxUploadMiB;
    if (const auto text = env.Args.value("--max-upload-mb")) maxUpload = positiveNumber("--max-upload-mb", *text);
    if (!maxUpload) return failed(env, maxUpload.error());
    Result<std::int64_t> historyDays = defaultHistoryDays;
    if (const auto text = env.Args.value("--history-days")) historyDays = positiveNumber("--history-days", *text);
    if (historyDays && *historyDays > maxHistoryDays) historyDays = fail("--history-days is at most " + std::to_string(maxHistoryDays));
    if (!historyDays) return failed(env, historyDays.error());
    Result<std::int64_t> reportsPerHour = hourlyReports;
    if (const auto text = env.Args.value("--reports-per-hour")) reportsPerHour = positiveNumber("--reports-per-hour", *text);
    if (!reportsPerHour) return failed(env, reportsPerHour.error());
    Result<std::int64_t> perAddress = defaultPerAddress;
    if (const auto text = env.Args.value("--max-connections-per-address")) {
        perAddress = positiveNumber("--max-connections-per-address", *text);
    }
    if (!perAddress) return failed(env, perAddress.error());
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    // Shared: other servers may use the folder too; a restore needs it alone.
    auto inUse = platform::FileLock::tryAcquire(folder->lockFile(), platform::FileLock::Mode::shared);
    if (!inUse) return failed(env, inUse.error());
    if (!*inUse) return failed(env, Error("a restore or a migration is running on " + folder->Path));
    auto db = env.database();
    if (!db) return failed(env, db.error());
    auto secret = matchedServerSecret(*folder, **db, env.Now());
    if (!secret) return failed(env, secret.error());
    const PackageStore store(folder->packagesFolder());
    // What an upload cut short by a crash left would otherwise stay for good.
    store.removeAbandonedUploads();
    EnrolLimiter enrolLimiter;
    SignInLimits signIns;
    const AgentApi api{.Db = db->get(), .Store = &store, .Secret = *secret, .Now = env.Now, .Limiter = &enrolLimiter,
                       .ReportsPerHour = *reportsPerHour};
    // Plain HTTP away from the loopback is allowed only behind a TLS proxy, so the
    // browser reaches the panel over TLS there too.
    const PanelApi panel{.Db = db->get(), .Now = env.Now, .Tls = tls || env.Args.flag("--insecure-http"),
                         .SetupFile = env.Args.value("--setup").value_or(folder->setupFile()),
                         .AuditKey = auditChainKey(*secret), .Store = &store,
                         .MaxUpload = static_cast<std::uint64_t>(*maxUpload) * 1024 * 1024, .SignIns = &signIns,
                         .AuthenticatorKey = authenticatorKey(*secret),
                         .TechniciansWithoutCode = env.Args.flag("--technicians-without-code")};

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
            sweep(**db, env.Now(), *historyDays);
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
