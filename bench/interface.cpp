/*
 * Starts the program as a child process, waits until it has published its port and token, then
 * measures it from outside. Memory and CPU time come from /proc, latencies from loopback HTTP
 * requests sent by several threads. The idle figures are taken before the polling, because the
 * peak memory mark does not fall again by itself and would otherwise include the load. The child's
 * data folder is removed after the child has ended.
 */
#include "interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "proc.h"

namespace velkor::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Instance {
    pid_t pid = -1;
    int port = 0;
    std::string token;
};

// The parent returns at once with the child's PID. The child sets its environment before execl,
// which hands it on to the program. If execl fails, _exit ends the child without running the exit
// handlers or flushing the stdio buffers it copied from the parent.
pid_t startProgram(const fs::path& program, const fs::path& dataDir) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("VELKOR_DEMO", "1", 1);
    setenv("ProgramData", dataDir.c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execl(program.c_str(), program.c_str(), "--nowindow", static_cast<char*>(nullptr));
    _exit(127);
}

// Waits for instance.json, which the program writes once it serves.
bool readInstance(const fs::path& dataDir, Instance& instance) {
    const fs::path file = dataDir / "VelkorDrivers" / "instance.json";
    // 300 looks, 100 ms apart, give the program about 30 s to start.
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse(text.str());
        // Nothing is taken until the text parses and holds a port, so a file not yet there or half
        // written is simply looked at again.
        if (parsed && parsed->contains("port")) {
            instance.port = (*parsed)["port"].get<int>();
            instance.token = (*parsed)["token"].get<std::string>();
            return true;
        }
        // Nonzero once the child has ended, so a failed start is noticed without waiting out the
        // full time.
        if (waitpid(instance.pid, nullptr, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// One request on a connection of its own, as the server answers one per connection.
bool fetch(const Instance& instance, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    // Bounds each recv to 5 s of silence, so that a server which stops answering can't hold a
    // poller for good. What has arrived by then still decides the result.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(instance.port))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port) +
                                    "\r\nX-Token: " + instance.token + "\r\nConnection: close\r\n\r\n";
        if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            // Reads until the server closes the connection, as the request asks it to, so the
            // latency covers the whole body and not just the status line.
            for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    return reply.starts_with("HTTP/1.1 200");
}

struct Latencies {
    std::vector<double> ms;
    long errors = 0;
};

// Each poller sends its next request as soon as the last one is done. Failed requests count in the
// latencies as well as in the errors. The deadline is checked between requests, so the last ones
// may finish after it.
Latencies poll(const Instance& instance, const std::string& path, int pollers, double seconds) {
    std::vector<Latencies> each(static_cast<std::size_t>(pollers));
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    {
        std::vector<std::jthread> threads;
        // Each thread writes to its own element, so no lock is needed; the vector must not change
        // size while they run.
        for (auto& mine : each) {
            threads.emplace_back([&] {
                while (Clock::now() < end) {
                    const auto start = Clock::now();
                    const bool ok = fetch(instance, path);
                    mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    mine.errors += ok ? 0 : 1;
                }
            });
        }
    }
    // The threads were joined at the end of the block above, so their results can be read from
    // here on.
    Latencies all;
    for (auto& mine : each) {
        all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
        all.errors += mine.errors;
    }
    std::ranges::sort(all.ms);
    return all;
}

// Needs the values in ascending order. With 150 of them, a p of 0.99 gives 148.5 and so picks
// index 148; the min keeps a p of 1 inside the vector.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void printIdle(pid_t pid) {
    // The first second lets the start-up work settle; the CPU time used in the next three is then
    // averaged per second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = ownCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpuPerSecond = (ownCpuSeconds(pid) - before) / 3;
    const double peak = static_cast<double>(procKiB(pid, "status", "VmHWM")) / 1024;
    const double steady = static_cast<double>(procKiB(pid, "status", "VmRSS")) / 1024;
    // Natively most of the resident set is pages of shared system libraries (the
    // HTTP client's TLS stack), which the static Windows build does not load.
    const double own = static_cast<double>(procKiB(pid, "smaps_rollup", "Private_Clean") +
                                           procKiB(pid, "smaps_rollup", "Private_Dirty")) /
                       1024;
    std::printf("interface idle: peak %.2f MiB, steady %.2f MiB (private %.2f MiB) | goal 8 MiB | ratio %.2f"
                " | CPU %.2f ms per second\n",
                peak, steady, own, peak / 8, cpuPerSecond * 1e3);
}

// The two paths are polled one after the other under the same load, so that they don't compete and
// their ratio is a fair one.
void printPolling(const Instance& instance, int pollers, double seconds) {
    const Latencies state = poll(instance, "/api/state", pollers, seconds);
    const Latencies file = poll(instance, "/app.css", pollers, seconds);
    const double stateP99 = percentile(state.ms, 0.99), fileP99 = percentile(file.ms, 0.99);
    std::printf("/api/state, %d pollers for %.0f s: %zu requests, %ld errors, median %.2f ms, p99 %.2f ms\n", pollers,
                seconds, state.ms.size(), state.errors, percentile(state.ms, 0.5), stateP99);
    std::printf("static file, %d pollers for %.0f s: %zu requests, %ld errors, median %.2f ms, p99 %.2f ms\n", pollers,
                seconds, file.ms.size(), file.errors, percentile(file.ms, 0.5), fileP99);
    std::printf("state p99 against the static file's: ratio %.2f (goal <= 2) | peak memory after polling %.2f MiB\n",
                fileP99 > 0 ? stateP99 / fileP99 : 0, static_cast<double>(procKiB(instance.pid, "status", "VmHWM")) / 1024);
}

} // namespace

void printInterfaceFigures(int pollers, double seconds) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "VelkorDrivers";
    if (geteuid() != 0) {
        std::printf("interface: not measured (the program asks for root natively)\n");
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/velkor-bench-XXXXXX";
    const fs::path dataDir = mkdtemp(pattern);
    Instance instance{.pid = startProgram(program, dataDir)};
    if (readInstance(dataDir, instance)) {
        printIdle(instance.pid);
        printPolling(instance, pollers, seconds);
    } else {
        std::printf("interface: %s did not start serving\n", program.c_str());
    }
    kill(instance.pid, SIGTERM);
    // Waits for the child's end, so that it no longer writes to the folder removed next.
    waitpid(instance.pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dataDir, ec);
}

} // namespace velkor::bench
