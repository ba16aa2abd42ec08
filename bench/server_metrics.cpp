// What counting a request for the metrics costs on the agents' hot path: the
// route's name found from the request and the request counted, alone and with
// many threads counting at once. Figures to read, never a test.
//
//   build/server/bin/velkor_bench_metrics [REQUESTS] [THREADS]     # 2000000, 8

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/observe/request_metrics.h"
#include "server/observe/route_names.h"

namespace {

using velkor::platform::ServerRequest;
using velkor::server::RequestMetrics;

double nanosPerRequest(RequestMetrics& metrics, const std::vector<ServerRequest>& requests, long count, int threads) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (long i = t; i < count; i += threads) {
                const auto& request = requests[static_cast<std::size_t>(i) % requests.size()];
                metrics.count(request.method, velkor::server::routeOf(request), 200, std::chrono::microseconds(i % 5000));
            }
        });
    }
    workers.clear();
    const auto taken = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    return taken / static_cast<double>(count);
}

} // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    RequestMetrics metrics(velkor::server::serverRouteNames());
    // What an agent's round asks, and a panel's page and a stranger's path.
    const std::vector<ServerRequest> requests = {
        {.method = "GET", .path = "/api/jobs.php"},          {.method = "POST", .path = "/api/report.php"},
        {.method = "POST", .path = "/api/catalog.php"},      {.method = "GET", .path = "/velkor/api/package.php"},
        {.method = "GET", .path = "/panel/api/fleet"},       {.method = "GET", .path = "/no/such/path/12345"},
    };
    std::printf("metrics counting: %ld requests over %zu kinds (agents', the panel's, unmatched), %u cores\n", count,
                requests.size(), std::thread::hardware_concurrency());
    std::printf("  1 thread:   %.1f ns per request\n", nanosPerRequest(metrics, requests, count, 1));
    std::printf("  %d threads: %.1f ns per request (wall time over all threads)\n", threads,
                nanosPerRequest(metrics, requests, count, threads));
    return 0;
}
