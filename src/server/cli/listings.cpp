#include <ostream>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "server/cli/command_env.h"
#include "server/views/json_forms.h"

namespace velkor::server {
namespace {

// Jobs are read as they truly stand, lost ones included, also while no server runs.
Result<void> settleLostJobs(Database& db, std::int64_t now) {
    return db.write([now](Session& session) { return markLostJobs(session, now); });
}

std::string when(std::int64_t seconds) {
    return seconds == 0 ? "never" : formatRFC3339(Timestamp{.seconds = seconds});
}

void printJob(std::ostream& out, const JobRecord& j) {
    out << j.ID << "\t" << terminalField(j.Type) << "\t" << terminalField(j.Status) << "\t" << when(j.Updated) << "\n";
}

std::string states(const Machine& m) {
    std::string text;
    const auto add = [&](bool on, std::string_view name) {
        if (on) text += (text.empty() ? "" : ",") + std::string(name);
    };
    add(m.Quarantined, "quarantined");
    add(m.Clone, "clone");
    add(m.Revoked, "revoked");
    add(m.RebootRequired, "restart");
    return text.empty() ? "-" : text;
}

// Every text a machine reported (or a person typed) goes through terminalField:
// the listing is read on a terminal, which would obey the controls in it.
void printDetails(std::ostream& out, const MachineView& d) {
    const auto& m = d.Summary;
    const auto& c = m.Computer;
    out << "number: #" << m.Number << "\ntenant: " << terminalField(m.Tenant)
        << "\nmachine id: " << terminalField(m.MachineID) << "\nhost name: " << terminalField(m.Hostname)
        << "\ncomputer: " << terminalField(c.Manufacturer + " " + c.Model)
        << "\nsystem: " << terminalField(c.OS + " " + c.OSVersion) << "\napplication: " << terminalField(m.AppVersion)
        << "\nstate: " << states(m) << "\nenrolled: " << when(m.Enrolled) << "\nlast seen: " << when(m.LastSeen)
        << " from " << terminalField(m.LastAddress) << "\nlast scan: " << terminalField(m.LastScan)
        << "\nupdates: " << m.Updates << "\ncritical: " << m.Critical
        << "\nwindows update error: " << terminalField(m.WUError) << "\n\ndrivers:\n";
    for (const auto& r : d.Drivers) {
        out << "  " << terminalField(r.ID) << "\t" << terminalField(r.TypeLabel) << "\t" << terminalField(r.Name)
            << "\t" << terminalField(r.CurVersion) << " -> " << terminalField(r.NewVersion) << "\t"
            << terminalField(r.Tag) << "\t" << terminalField(r.Status)
            << (r.Error.empty() ? "" : "\t" + terminalField(r.Error)) << "\n";
    }
    out << "\njobs:\n";
    for (const auto& j : d.Jobs) printJob(out << "  ", j);
}

} // namespace

int machineList(const CommandEnv& env) {
    auto db = env.database();
    if (!db) return failed(env, db.error());
    std::vector<Machine> machines;
    auto done = (*db)->read([&](Session& session) -> Result<void> {
        auto listed = listMachines(session, {.Tenant = env.Args.value("--tenant")});
        if (!listed) return fail(listed.error());
        machines = std::move(*listed);
        return {};
    });
    if (!done) return failed(env, done.error());
    if (env.Args.flag("--json")) {
        env.Out << json::writeIndented(json::encode(machines, json::emptyAsArray)) << "\n";
        return 0;
    }
    for (const auto& m : machines) {
        env.Out << "#" << m.Number << "\t" << terminalField(m.Tenant) << "\t" << terminalField(m.MachineID) << "\t"
                << terminalField(m.Hostname) << "\t"
                << when(m.LastSeen) << "\t" << m.Updates << "\t" << m.Critical << "\t" << states(m) << "\n";
    }
    return 0;
}

int machineShow(const CommandEnv& env) {
    auto db = env.database();
    if (!db) return failed(env, db.error());
    if (auto settled = settleLostJobs(**db, env.Now()); !settled) return failed(env, settled.error());
    MachineView details;
    auto done = (*db)->read([&](Session& session) -> Result<void> {
        auto found = findMachine(session, env.Args.Words[0]);
        if (!found) return fail(found.error());
        auto view = machineView(session, std::move(*found));
        if (!view) return fail(view.error());
        details = std::move(*view);
        return {};
    });
    if (!done) return failed(env, done.error());
    if (env.Args.flag("--json")) {
        env.Out << json::marshalIndented(details) << "\n";
    } else {
        printDetails(env.Out, details);
    }
    return 0;
}

int jobList(const CommandEnv& env) {
    const auto selector = env.Args.value("--machine");
    if (!selector) return failed(env, Error("jobs needs --machine MACHINE"));
    auto db = env.database();
    if (!db) return failed(env, db.error());
    if (auto settled = settleLostJobs(**db, env.Now()); !settled) return failed(env, settled.error());
    std::vector<JobRecord> jobs;
    auto done = (*db)->read([&](Session& session) -> Result<void> {
        auto found = findMachine(session, *selector);
        if (!found) return fail(found.error());
        auto listed = jobsOf(session, found->Number);
        if (!listed) return fail(listed.error());
        jobs = std::move(*listed);
        return {};
    });
    if (!done) return failed(env, done.error());
    if (env.Args.flag("--json")) {
        env.Out << json::writeIndented(json::encode(jobs, json::emptyAsArray)) << "\n";
        return 0;
    }
    for (const auto& j : jobs) printJob(env.Out, j);
    return 0;
}

} // namespace velkor::server
