// GET /metrics of the real server after a small fleet's requests: the exposition
// passes promtool's own parser, and it counts what the fleet did.

#include <gtest/gtest.h>

#include "../hostile/hostile_fixture.h"
#include "scrape.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

class ServerMetrics : public Hostile {};

std::string reportOf(const std::string& rowID) {
    return json::write({{"appVersion", "1.0.1"}, {"lastScan", "2026-01-02 03:04:05"}, {"event", "agent"},
                        {"drivers", json::Value::array({{{"id", rowID}, {"name", "video"}, {"cur", "1"},
                                                         {"next", "2"}, {"tag", "update"}}})}});
}

TEST_P(ServerMetrics, CountWhatASmallFleetDidInTheFormatsOwnParser) {
    // SetUp enrolled three machines and queued a job for each.
    EXPECT_EQ(exchange(server.port(), "POST", "/api/enroll.php",
                       json::write({{"enrollKey", std::string(32, '0')}, {"hostname", "X"}, {"machineId", "stranger"}}))
                  .Status,
              403);
    EXPECT_EQ(agent(acme1, "POST", "/api/report.php", reportOf("row-1")).Status, 200);
    EXPECT_EQ(agent(acme2, "POST", "/api/report.php", reportOf("row-2")).Status, 200);
    EXPECT_EQ(agent(beta1, "POST", "/api/report.php", "{not json").Status, 400);
    EXPECT_EQ(agent(acme1, "GET", "/api/jobs.php").Json["jobs"].size(), 1u);
    EXPECT_EQ(exchange(server.port(), "GET", "/api/nothing-here/12345").Status, 404);
    EXPECT_EQ(panel("", "", "POST", "api/signin", R"({"name":"dana","password":"wrong","code":"000000"})").Status, 403);

    const auto scrape = exchange(server.port(), "GET", "/metrics");
    ASSERT_EQ(scrape.Status, 200) << scrape.Body;
    EXPECT_TRUE(scrape.header("Content-Type").starts_with("text/plain; version=0.0.4")) << scrape.Head;
    TempDir dir;
    const auto checked = promtoolCheck(scrape.Body, dir.path());
    EXPECT_EQ(checked.Code, 0) << checked.Output << "\n" << scrape.Body;

    const auto samples = samplesOf(scrape.Body);
    const auto at = [&](const std::string& name) {
        const auto found = samples.find(name);
        return found == samples.end() ? -1.0 : found->second;
    };
    EXPECT_EQ(at(R"(velkor_enrolments_total{result="accepted"})"), 3);
    EXPECT_EQ(at(R"(velkor_enrolments_total{result="refused"})"), 1);
    EXPECT_EQ(at(R"(velkor_reports_total{result="stored"})"), 2);
    EXPECT_EQ(at(R"(velkor_reports_total{result="refused"})"), 1);
    EXPECT_EQ(at(R"(velkor_http_requests_total{method="POST",route="/api/enroll.php",status="200"})"), 3);
    EXPECT_EQ(at(R"(velkor_http_requests_total{method="POST",route="/api/report.php",status="200"})"), 2);
    EXPECT_EQ(at(R"(velkor_http_requests_total{method="POST",route="/api/report.php",status="400"})"), 1);
    EXPECT_EQ(at(R"(velkor_http_request_duration_seconds_count{method="POST",route="/api/report.php"})"), 3);
    EXPECT_EQ(at(R"(velkor_http_request_duration_seconds_bucket{method="POST",route="/api/report.php",le="+Inf"})"), 3);
    EXPECT_EQ(at(R"(velkor_http_requests_total{method="GET",route="unmatched",status="404"})"), 1);
    EXPECT_EQ(scrape.Body.find("12345"), std::string::npos) << "a raw path became a label";
    EXPECT_EQ(at(R"(velkor_sign_in_failures_total{reason="failed"})"), 1);
    EXPECT_EQ(at(R"(velkor_jobs{state="delivered"})"), 1);
    EXPECT_EQ(at(R"(velkor_jobs{state="queued"})"), 2);
    EXPECT_EQ(sumOf(samples, R"(velkor_machines{tenant="acme",)"), 2);
    EXPECT_EQ(at(R"(velkor_machines{tenant="acme",last_seen="1h"})"), 2);
    EXPECT_EQ(sumOf(samples, R"(velkor_machines{tenant="beta",)"), 1);
    EXPECT_EQ(at("velkor_rollouts_paused"), 0);
    EXPECT_EQ(at("velkor_fleet_gauges_up"), 1);
    EXPECT_GE(at("velkor_open_connections"), 1) << "the scrape's own";
    EXPECT_GT(at(R"(velkor_database_duration_seconds_count{kind="write"})"), 0);
    EXPECT_GT(at("process_resident_memory_bytes"), 0);
}

TEST_P(ServerMetrics, CountAPausedRollout) {
    cli({"package", "pause", acmePackage, "--reason", "a bad driver"});
    const auto samples = samplesOf(exchange(server.port(), "GET", "/metrics").Body);
    EXPECT_EQ(samples.at("velkor_rollouts_paused"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerMetrics, ::testing::Values(server::Engine::sqlite, server::Engine::postgres),
                         [](const ::testing::TestParamInfo<server::Engine>& info) { return engineName(info.param); });

} // namespace
} // namespace velkor::test
