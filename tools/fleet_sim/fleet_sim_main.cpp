// velkor-fleet-sim: plays a fleet of PCs against a support server and prints what
// each cycle took, per endpoint. Figures, not a test: it judges nothing but its
// own errors (exit code 1 when a request failed or a job was handed out twice).
//
//   velkor-fleet-sim --server URL --key KEY [--machines N] [--cycles N] [--threads N]
//                    [--prefix TEXT] [--catalogue-share X] [--download-share X]
//                    [--fail-share X] [--drop-status X] [--repeat-status X]
//                    [--clones N] [--rows-min N] [--rows-max N] [--hwids N] [--shared-hwid ID]
//                    [--seed N] [--state FILE]
// --state keeps the machines' tokens between runs: read at the start when the
// file exists, written after every cycle.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "app/remote/identity.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/remove_tree.h"
#include "tools/fleet_sim/fleet_sim.h"

namespace {

using velkor::sim::FleetOptions;

int usage(const std::string& why) {
    std::cerr << "velkor-fleet-sim: " << why << "\n"
              << "usage: velkor-fleet-sim --server URL --key KEY [--machines N] [--cycles N] [--threads N]\n"
                 "       [--prefix TEXT] [--catalogue-share X] [--download-share X] [--fail-share X]\n"
                 "       [--drop-status X] [--repeat-status X] [--clones N] [--rows-min N] [--rows-max N]\n"
                 "       [--hwids N] [--shared-hwid ID] [--seed N] [--state FILE]\n";
    return 2;
}

template <class T>
bool parseNumber(const std::string& text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv) {
    FleetOptions options;
    int cycles = 1;
    std::string state;
    std::map<std::string, int*> integers = {{"--machines", &options.Machines}, {"--threads", &options.Threads},
                                            {"--clones", &options.Clones},     {"--rows-min", &options.RowsMin},
                                            {"--rows-max", &options.RowsMax},  {"--hwids", &options.HardwareIDs},
                                            {"--cycles", &cycles}};
    std::map<std::string, double*> shares = {{"--catalogue-share", &options.CatalogueShare},
                                             {"--download-share", &options.DownloadShare},
                                             {"--fail-share", &options.FailShare},
                                             {"--drop-status", &options.DropStatus},
                                             {"--repeat-status", &options.RepeatStatus}};
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return usage(name + " needs a value");
        const std::string value = argv[i + 1];
        if (name == "--server") options.ServerURL = value;
        else if (name == "--key") options.EnrollKey = value;
        else if (name == "--prefix") options.Prefix = value;
        else if (name == "--state") state = value;
        else if (name == "--shared-hwid") options.SharedHardwareID = value;
        else if (name == "--seed") {
            if (!parseNumber(value, options.Seed)) return usage(name + " takes a whole number");
        } else if (integers.contains(name)) {
            if (!parseNumber(value, *integers[name]) || *integers[name] < 0) return usage(name + " takes a whole number");
        } else if (shares.contains(name)) {
            if (!parseNumber(value, *shares[name]) || *shares[name] < 0 || *shares[name] > 1) {
                return usage(name + " takes a share from 0 to 1");
            }
        } else {
            return usage("unknown option " + name);
        }
    }
    if (options.ServerURL.empty() || options.EnrollKey.empty()) return usage("--server and --key are needed");
    if (options.RowsMin < 1 || options.RowsMax < options.RowsMin) return usage("--rows-min must be from 1 to --rows-max");

    // A 401 makes the client enrol afresh and store what it got: in a folder of
    // the simulator's own, never in this machine's ProgramData.
    const auto own = velkor::platform::joinPath(velkor::platform::tempDir(), "velkor-fleet-sim-" + velkor::randHex(8));
    (void)velkor::platform::createDirectories(own);
    velkor::platform::setEnv("ProgramData", own);

    velkor::sim::Fleet fleet(options);
    if (!state.empty() && velkor::platform::fileSize(state).has_value()) {
        if (auto loaded = fleet.loadTokens(state); !loaded) return usage(loaded.error().text());
    }
    bool clean = true;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const auto figures = fleet.runCycle();
        const double perHour = figures.Seconds > 0 ? options.Machines * 3600.0 / figures.Seconds : 0;
        std::printf("cycle %d: %d machines in %.2f s (%.0f machine runs an hour), %lld errors, %lld jobs, "
                    "%lld handed twice, %lld re-enrolments\n%s",
                    cycle, options.Machines, figures.Seconds, perHour, static_cast<long long>(figures.errors()),
                    static_cast<long long>(figures.JobsTaken), static_cast<long long>(figures.JobsRepeated),
                    static_cast<long long>(figures.Reenrolments), velkor::sim::describe(figures).c_str());
        std::fflush(stdout);
        clean = clean && figures.errors() == 0 && figures.JobsRepeated == 0;
        if (!state.empty()) {
            if (auto saved = fleet.saveTokens(state); !saved) return usage(saved.error().text());
        }
    }
    (void)velkor::platform::removeTree(own);
    return clean ? 0 : 1;
}
