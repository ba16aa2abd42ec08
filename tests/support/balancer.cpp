/*
 * Runs HAProxy as a child process on a background thread and reads its request log to learn which
 * server answered what. The constructor writes the configuration, starts the thread and polls the
 * port until it accepts a connection. Cancelling the context ends the child, and only after the
 * thread is joined may its captured output be read.
 */
#include "support/balancer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/fs.h"
#include "support/raw_socket.h"
#include "support/support_server.h"

namespace velkor::test {

using namespace std::chrono_literals;

Balancer::Balancer(const std::vector<int>& serverPorts) {
    const int port = freePort();
    // Timeouts well past the server's own, so the balancer never cuts a request the
    // server would have answered.
    std::string config = "global\n"
                         "  log stdout format raw local0\n"
                         "defaults\n"
                         "  mode http\n"
                         "  log global\n"
                         "  option httplog\n"
                         "  timeout connect 5s\n"
                         "  timeout client 60s\n"
                         "  timeout server 60s\n"
                         "frontend fleet\n"
                         "  bind 127.0.0.1:" + std::to_string(port) + "\n"
                         "  default_backend servers\n"
                         "backend servers\n"
                         "  balance roundrobin\n";
    for (std::size_t i = 0; i < serverPorts.size(); ++i) {
        config += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(serverPorts[i]) + "\n";
    }
    const auto file = dir_.file("haproxy.cfg");
    if (auto written = platform::writeFile(file, config); !written) {
        ADD_FAILURE() << written.error().text();
        return;
    }
    // The file path is captured by copy because the constructor returns while the thread still
    // runs. The -db option keeps HAProxy in the foreground, so runChild waits on the real process
    // and collects the log it writes to stdout.
    thread_ = std::jthread([this, file] {
        auto ended = platform::runChild(running_, {.program = "/usr/sbin/haproxy", .args = {"-db", "-f", file}});
        if (!ended) {
            ADD_FAILURE() << "haproxy: " << ended.error().text();
            return;
        }
        ended_ = std::move(*ended);
    });
    // Up to 200 tries 50 ms apart give it about ten seconds. The URL is set only after a
    // connection succeeds.
    for (int i = 0; i < 200; ++i) {
        if (RawConnection(port).connected()) {
            url_ = "http://127.0.0.1:" + std::to_string(port);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "haproxy never listened on port " << port;
}

Balancer::~Balancer() {
    // Cancel first, or the join would wait on a balancer that keeps running. The thread is not
    // joinable if the configuration could not be written or stopAndCount already joined it.
    running_.cancel();
    if (thread_.joinable()) thread_.join();
}

std::map<int, int> Balancer::stopAndCount() {
    running_.cancel();
    if (thread_.joinable()) thread_.join();
    std::map<int, int> counts;
    std::istringstream lines(ended_.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" servers/s");
        // The search text is 10 characters long, so the number starts right after it: " servers/s1
        // 0/0" counts for server 1, as atoi stops at the space. A server that answered nothing has
        // no entry in the map.
        if (at != std::string::npos) ++counts[std::atoi(line.c_str() + at + 10)];
    }
    return counts;
}

} // namespace velkor::test
