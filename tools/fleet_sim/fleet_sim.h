#pragma once
// A fleet of simulated PCs speaking the support server's protocol through the
// application's own client (app/remote): each machine enrols once, and on every
// cycle (one agent run, an hour of the fleet's time compressed into however long
// the server takes) fetches its jobs, says how each went, reports a scan of
// realistic size, and now and then asks the catalogue with a few hundred hardware
// IDs and downloads a package. Every request is a fresh connection, as the
// Windows client makes it. The latency of each request is kept per endpoint.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace velkor::sim {

struct FleetOptions {
    std::string ServerURL;
    std::string EnrollKey;
    std::string Prefix = "sim"; // machine IDs are PREFIX-00001 ...
    int Machines = 100;
    int Threads = 32;              // requests in flight at once
    int RowsMin = 60;              // driver rows in a report
    int RowsMax = 200;
    int HardwareIDs = 300;         // sent in a catalogue request
    double CatalogueShare = 1.0 / 12; // of machines per cycle (the agent rescans every 12 hours)
    double DownloadShare = 0.01;   // of machines per cycle that download an offered package
    double FailShare = 0.05;       // of install jobs that end "failed"
    double DropStatus = 0;         // of job status posts never sent
    double RepeatStatus = 0;       // of final job statuses sent twice
    int Clones = 0;                // machines that share the machine ID of the first (a cloned image)
    std::string SharedHardwareID;  // one every machine has (a device common to the fleet), first in its list
    std::uint64_t Seed = 1;
};

// What one endpoint saw: each request's time in milliseconds, and its failures.
struct Endpoint {
    std::vector<double> Millis;
    std::int64_t Errors = 0;
    std::string FirstError;
    std::int64_t Bytes = 0; // sent (reports) or received (downloads)

    [[nodiscard]] double percentile(double p) const; // of Millis, 0 when none
};

struct CycleFigures {
    double Seconds = 0;
    std::map<std::string, Endpoint> Endpoints; // "enroll", "jobs", "job status", "report", "catalogue", "download"
    std::int64_t JobsTaken = 0;   // jobs the machines were handed
    std::int64_t JobsRepeated = 0; // the same job handed to a machine twice: must stay 0
    std::int64_t Reenrolments = 0;

    [[nodiscard]] std::int64_t errors() const;
};

class Fleet {
public:
    explicit Fleet(FleetOptions options);

    // One agent run of every machine, spread over the threads.
    [[nodiscard]] CycleFigures runCycle();

    // The machine IDs of the fleet, in order (clones included).
    [[nodiscard]] std::vector<std::string> machineIDs() const;

    // What the machines were handed, by job ID: how many times (must be once).
    [[nodiscard]] std::map<std::int64_t, int> jobsHanded() const;

    // The machines' tokens, one line each in machine order, so that a later run
    // (after the benchmark queued jobs, say) carries on as the same installations.
    [[nodiscard]] Result<void> saveTokens(const std::string& path) const;
    [[nodiscard]] Result<void> loadTokens(const std::string& path);

private:
    struct Machine {
        std::string ID;
        std::string Hostname;
        std::string Token;
        int Index = 0;
    };

    void runMachine(Machine& machine, int cycle, CycleFigures& figures, std::mutex& lock);

    FleetOptions options_;
    std::vector<Machine> machines_;
    int cycle_ = 0;
    mutable std::mutex handedLock_;
    std::map<std::int64_t, int> handed_;
};

// One line per endpoint: requests, errors, p50, p95, p99, max (milliseconds), size.
[[nodiscard]] std::string describe(const CycleFigures& figures);

} // namespace velkor::sim
