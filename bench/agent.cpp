#include "agent.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/config.h"
#include "proc.h"
#include "support/fake_tools.h"
#include "support/server_program.h"
#include "support/temp_dir.h"

namespace velkor::bench {
namespace {

namespace fs = std::filesystem;

struct AgentFigure {
    int exitCode = -1;
    double cpuMs = 0;
    double peakMiB = 0;
    double privatePeakMiB = 0; // of it, the pages not shared with other processes' libraries
};

// Runs the program to its end. Its CPU time is read while it is a zombie not yet
// reaped, where /proc still holds its own times apart from its children's; the
// peak is its high-water mark as last seen alive, looked at every millisecond.
AgentFigure runAgent(const fs::path& program) {
    AgentFigure figure;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "--agent", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::atomic<bool> ended{false};
    std::jthread watch([&] {
        while (!ended) {
            if (const long kib = procKiB(pid, "status", "VmHWM"); kib > 0) {
                figure.peakMiB = std::max(figure.peakMiB, static_cast<double>(kib) / 1024);
            }
            const long clean = procKiB(pid, "smaps_rollup", "Private_Clean");
            const long dirty = procKiB(pid, "smaps_rollup", "Private_Dirty");
            if (clean >= 0 && dirty >= 0) {
                figure.privatePeakMiB = std::max(figure.privatePeakMiB, static_cast<double>(clean + dirty) / 1024);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    ended = true;
    figure.cpuMs = ownCpuSeconds(pid) * 1e3;
    int status = 0;
    waitpid(pid, &status, 0);
    figure.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return figure;
}

} // namespace

void printAgentFigures() {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "VelkorDrivers";
    if (geteuid() != 0) {
        std::printf("agent run: not measured (the program asks for root natively)\n");
        return;
    }
    test::TempDir data;
    test::ScopedEnv programData("ProgramData", data.path().c_str());
    test::FakeTools tools;
    tools.installFile("powershell.exe");
    for (const char* tool : {"schtasks", "reg"}) tools.install(tool);
    const test::ServerProgram server({.jobs = R"([{"id":1,"type":"scan"}])"});
    if (server.url().empty() || !saveConfig({.ServerURL = server.url(), .EnrollKey = "key", .MachineID = "bench"})) {
        std::printf("agent run: the fake server or the configuration could not be set up\n");
        return;
    }
    // Enrols, scans, reports and answers one scan job.
    const auto figure = runAgent(program);
    std::printf("agent run (enrol, scan, report, one job): exit %d | own CPU %.0f ms (clock tick %.0f ms) | goal 30 ms"
                " | ratio %.2f | peak %.2f MiB (private %.2f MiB) | goal 10 MiB | ratio %.2f\n",
                figure.exitCode, figure.cpuMs, 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK)), figure.cpuMs / 30,
                figure.peakMiB, figure.privatePeakMiB, figure.peakMiB / 10);
}

} // namespace velkor::bench
