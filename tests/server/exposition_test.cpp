// The pieces of the metrics' exposition: label values that cannot break out of
// their quotes, histogram buckets at their bounds, and routes counted under
// their patterns whatever a client sends.

#include <gtest/gtest.h>

#include <chrono>

#include "server/observe/exposition.h"
#include "server/observe/request_metrics.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerExposition, LabelValuesEscapeWhatWouldEndThem) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"acme", "acme"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
        {R"(\")", R"(\\\")"},
        {"לקוח", "לקוח"},
    };
    for (const auto& c : cases) EXPECT_EQ(labelValue(c.in), c.out) << c.in;
}

TEST(ServerExposition, HistogramBucketsAreCumulativeAndTakeTheirBound) {
    Histogram histogram;
    histogram.observe(1ms);   // on the first bound: in it
    histogram.observe(1001us); // just past it
    histogram.observe(20s);   // past every bound
    std::string out;
    histogram.expose(out, "t", "k=\"v\"");
    EXPECT_NE(out.find("t_bucket{k=\"v\",le=\"0.001\"} 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{k=\"v\",le=\"0.005\"} 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{k=\"v\",le=\"10\"} 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{k=\"v\",le=\"+Inf\"} 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_sum{k=\"v\"} 20.002001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_count{k=\"v\"} 3\n"), std::string::npos) << out;
}

TEST(ServerExposition, RequestsAreCountedUnderKnownRoutesOnly) {
    RequestMetrics metrics({{"GET", "/api/jobs.php"}, {"POST", "/api/jobs.php"}});
    metrics.count("GET", "/api/jobs.php", 200, 1ms);
    metrics.count("POST", "/api/jobs.php", 299, 1ms);       // a status of no slot
    metrics.count("GET", "/api/secret-12345", 404, 1ms);    // not a route
    metrics.count("BREW", "/api/jobs.php", 400, 1ms);       // a method of none
    std::string out;
    metrics.expose(out);
    const std::string_view expected[] = {
        R"(velkor_http_requests_total{method="GET",route="/api/jobs.php",status="200"} 1)",
        R"(velkor_http_requests_total{method="POST",route="/api/jobs.php",status="other"} 1)",
        R"(velkor_http_requests_total{method="GET",route="unmatched",status="404"} 1)",
        R"(velkor_http_requests_total{method="OTHER",route="unmatched",status="400"} 1)",
        R"(velkor_http_request_duration_seconds_count{method="GET",route="/api/jobs.php"} 1)",
    };
    for (const auto line : expected) EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("12345"), std::string::npos) << out;
    EXPECT_EQ(out.find("BREW"), std::string::npos) << out;
}

} // namespace
} // namespace velkor::server
