/*
 * Times buildDrivers on generated scan input, sets that time against decoding the same input from
 * JSON, and prints both with their ratio. Each of the two steps is repeated and its cheapest run
 * kept, measured by the calling thread's CPU clock. A digest of the resulting rows goes with the
 * times, so that a change in speed can be told from a change in output. Apart from that, the size
 * of a setup on disk is compared with a fixed payload size.
 */
#include "figures.h"

#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "app/scan/drivers.h"
#include "base/json.h"
#include "scan_inputs.h"

namespace velkor::bench {
namespace {

// Fixed, so that digests for the same sizes can be compared between builds.
constexpr std::uint64_t seed = 14;
// This thread's CPU time: on a machine shared with other work, the wall clock
// counts the time spent waiting for a core too.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Repeats a measurement until this much time was spent, and keeps the best run:
// the least disturbed by caches and interrupts.
constexpr double minimumSpent = 0.5;
constexpr int maximumRuns = 20;

// The first run is unconditional; more follow until 0.5 s is spent or 20 runs are done. Runs of
// 0.2 s each happen three times, as 0.4 s is still below the limit and 0.6 s is not.
double bestSeconds(const std::function<void()>& run) {
    double best = 1e300, spent = 0;
    for (int i = 0; i < maximumRuns && (i == 0 || spent < minimumSpent); ++i) {
        const double start = cpuSeconds();
        run();
        const double s = cpuSeconds() - start;
        best = std::min(best, s);
        spent += s;
    }
    return best;
}

template <class T>
void decodeOrDie(const std::string& text, T& out) {
    if (!json::unmarshal(text, out)) {
        std::fprintf(stderr, "velkor_bench: the generated JSON does not decode\n");
        std::exit(1);
    }
}

} // namespace

DriverListFigure measureDriverList(std::size_t devices, std::size_t updates, std::size_t packages) {
    const ScanInputs in = makeScanInputs(devices, updates, packages, seed);
    const std::string devicesText = json::marshal(in.Devices), updatesText = json::marshal(in.Updates),
                      packagesText = json::marshal(in.Packages);
    DriverListFigure f;
    f.decodeSeconds = bestSeconds([&] {
        // A fresh target for each run, so that none decodes into vectors an earlier run has
        // filled; freeing it is timed too.
        ScanInputs decoded;
        decodeOrDie(devicesText, decoded.Devices);
        decodeOrDie(updatesText, decoded.Updates);
        decodeOrDie(packagesText, decoded.Packages);
    });
    std::vector<Driver> rows;
    f.buildSeconds = bestSeconds([&] { rows = buildDrivers(in.Devices, in.Updates, in.Packages); });
    f.rows = rows.size();
    f.digest = shortID(json::marshal(rows));
    return f;
}

void printDriverList(std::size_t devices, std::size_t updates, std::size_t packages, const DriverListFigure& f) {
    std::printf("buildDrivers %5zu dev x %4zu upd x %5zu pkg: %10.3f ms CPU | decoding its JSON %9.3f ms | ratio %8.2f"
                " (goal < 1) | %zu rows, digest %s\n",
                devices, updates, packages, f.buildSeconds * 1e3, f.decodeSeconds * 1e3,
                f.buildSeconds / f.decodeSeconds, f.rows, f.digest.c_str());
}

void printSetupSize(const std::string& setupPath) {
    // The application payload of the shipped build; the goal is a tenth of it.
    constexpr double payload = 7'331'840;
    std::error_code ec;
    const auto size = std::filesystem::file_size(setupPath, ec);
    if (ec) {
        std::printf("setup size: no release setup at %s (build the windows preset first)\n", setupPath.c_str());
        return;
    }
    const auto app = std::filesystem::path(setupPath).parent_path() / "VelkorDrivers.exe";
    // The application beside the setup is optional: if its size can't be read, 0 is printed for
    // it.
    const auto appSize = std::filesystem::file_size(app, ec);
    std::printf("setup size: %llu B | payload 7331840 B | ratio %.4f (goal <= 0.1000) | application alone %llu B\n",
                static_cast<unsigned long long>(size), static_cast<double>(size) / payload,
                static_cast<unsigned long long>(ec ? 0 : appSize));
}

} // namespace velkor::bench
