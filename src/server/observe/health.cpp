#include "server/observe/health.h"

#include "server/core/log.h"

namespace velkor::server {
namespace {

constexpr auto reused = std::chrono::seconds(1);

std::string line(std::string_view part, bool well) { return std::string(part) + (well ? ": ok\n" : ": failing\n"); }

} // namespace

void HealthCheck::noteChange(std::string_view part, bool& was, const Result<void>& now) {
    if (now.has_value() == was) return;
    was = now.has_value();
    logLine(was ? "health: " + std::string(part) + " ok again" : "health: " + std::string(part) + " failing: " + now.error().text());
}

HealthCheck::Outcome HealthCheck::check() {
    const auto answered = db_.read([](Session& session) -> Result<void> {
        auto row = session.one("SELECT 1", {});
        if (!row) return fail(row.error());
        return {};
    });
    const auto stored = store_.check();
    noteChange("database", databaseWell_, answered);
    noteChange("package store", storeWell_, stored);
    return {.Database = answered.has_value(), .Store = stored.has_value()};
}

platform::ServerResponse HealthCheck::answer() {
    Outcome outcome;
    {
        // Waiting here is bounded by the database's own limits: a check that hangs
        // on it holds the ones behind it, as a request to it would.
        std::lock_guard running(running_);
        if (checked_ && std::chrono::steady_clock::now() - checkedAt_ < reused) {
            outcome = outcome_;
        } else {
            outcome = check();
            outcome_ = outcome;
            checkedAt_ = std::chrono::steady_clock::now();
            checked_ = true;
        }
    }
    const bool well = outcome.Database && outcome.Store;
    platform::ServerResponse response{.status = well ? 200 : 503,
                                      .body = line("database", outcome.Database) + line("package store", outcome.Store)};
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

} // namespace velkor::server
