#pragma once
// Machines: enrolment, the machine token, clones and reinstalls.
//
// Every enrolment is one installation: a row of its own with a token of 256
// random bits, stored as its hash. An enrolment never revokes another token, so
// two PCs cloned from one image (one machine ID) never knock each other out.
// A new enrolment of a machine ID takes the place of the newest listed one
// (which leaves the listings and hands over its queued jobs: a reinstalled PC is
// listed once) only when that one is not live (not heard from for three hours)
// and the newcomer is not quarantined while it is approved; the round hands over
// later once it has gone quiet (handOverSilent). Until then both are listed, as
// clones at once when their host names differ. When the earlier installation
// speaks again with its own token, from another host name or more than an hour
// after the newcomer enrolled (a second process of the same PC may finish its
// run meanwhile), both are PCs of their own: the earlier one is listed again and
// every live row of that machine ID is flagged as a clone. A revoked
// installation bars its machine ID from enrolling with its tenant's keys until
// an admin readmits it (approveMachine).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/storage/database.h"
#include "wire/protocol.h"

namespace velkor::server {

struct Machine {
    std::int64_t Number = 0; // the row: one installation
    std::int64_t TenantID = 0;
    std::string Tenant;
    std::string MachineID;
    std::string Hostname;
    bool Quarantined = false;
    bool Revoked = false;
    bool Replaced = false;
    bool Clone = false;
    std::int64_t Enrolled = 0;
    std::int64_t Supersedes = 0; // the installation it replaced, 0: none
    std::int64_t LastSeen = 0;
    std::string LastAddress;
    // From the last report.
    std::string AppVersion;
    ComputerInfo Computer;
    std::string LastScan;
    std::int64_t Updates = 0;
    std::int64_t Critical = 0;
    bool RebootRequired = false;
    std::string WUError;
    std::string LastEvent;
    std::int64_t LastReport = 0;
    bool Pilot = false; // new packages reach it first (catalogue/rollout.h)
    bool Readmitted = false; // revoked, but an admin let its machine ID enrol again
    // The reports counted against the hourly limit (reports/report_limits.h).
    std::int64_t ReportWindow = 0; // when the window began
    std::int64_t WindowReports = 0;
};

// Enrols with the request's key and returns the new machine token; errForbidden for a
// machine ID its tenant revoked and did not readmit.
[[nodiscard]] Result<std::string> enrol(Session& session, const EnrollRequest& request, std::string_view address,
                                        std::int64_t now);

// The machine a request's headers name: errUnauthorized for a missing, unknown
// or revoked token, or one issued to another machine ID.
[[nodiscard]] Result<Machine> authenticate(Session& session, std::string_view machineID, std::string_view token);

// Records that the machine was heard from, and what that says about clones.
[[nodiscard]] Result<void> noteSeen(Session& session, const Machine& machine, std::string_view address,
                                    std::int64_t now);

// Whether noteSeen has anything to write: the last sighting is older than a few
// minutes, or the machine was replaced. Read-only requests skip the write otherwise.
[[nodiscard]] bool worthNoting(const Machine& machine, std::int64_t now);

struct MachineFilter {
    std::optional<std::string> Tenant;
};

// The listed machines (not replaced), by tenant, host name and number.
[[nodiscard]] Result<std::vector<Machine>> listMachines(Session& session, const MachineFilter& filter);

// The machine that selector names: its machine ID, when one listed machine has
// it (a live one before a revoked one), or "#N" for installation N. Clones are
// named by number (errBadRequest lists them).
[[nodiscard]] Result<Machine> findMachine(Session& session, std::string_view selector);

// Hands each installation that stayed silent while a later enrolment of its
// machine ID waited to that newcomer, as enrolment would have; returns how many.
[[nodiscard]] Result<std::int64_t> handOverSilent(Session& session, std::int64_t now);

// Lifts the quarantine; for a revoked installation, lets its machine ID enrol
// again (the installation itself stays revoked).
[[nodiscard]] Result<void> approveMachine(Session& session, std::int64_t number);
[[nodiscard]] Result<void> revokeMachine(Session& session, std::int64_t number);
[[nodiscard]] Result<void> setPilot(Session& session, std::int64_t number, bool pilot);

} // namespace velkor::server
