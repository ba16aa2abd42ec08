#pragma once
// The support server's operations: catalogue, package download, report, jobs.
//
//   fetchCatalog   POST /api/catalog.php  {"hwids": [...] | null}  → "packages"  45 s
//   fetchPackage   GET  /api/package.php?id=N                      → the file    30 min
//   sendReport     POST /api/report.php   Report                                 45 s
//   fetchJobs      GET  /api/jobs.php                              → "jobs"      30 s
//   sendJobResult  POST /api/jobs.php     {"id", "log", "status"}                30 s
// All but fetchPackage go through call (enrolment, one retry after a 401). Each
// takes the caller's context and applies its own limit within it, which covers
// the enrolment and the retry too.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/remote.h"
#include "app/scan/records.h"

namespace velkor {

struct Report {
    std::string AppVersion;
    ComputerInfo Computer;
    std::string LastScan; // "YYYY-MM-DD HH:MM:SS", local wall-clock time
    std::vector<Driver> Drivers;
    int Updates = 0;
    int Critical = 0;
    bool RebootRequired = false;
    std::string WUError;
    std::string Event; // "agent", "job", "scan", "install"
};

template <class F>
void fields(F& f, Report& r) {
    f("appVersion", r.AppVersion);
    f("computer", r.Computer);
    f("lastScan", r.LastScan);
    f("drivers", r.Drivers);
    f("updates", r.Updates);
    f("critical", r.Critical);
    f("rebootRequired", r.RebootRequired);
    f("wuError", r.WUError);
    f("event", r.Event);
}

struct Job {
    std::int64_t ID = 0;
    std::string Type; // "scan", "install_all", or anything else: install Refs
    std::vector<std::string> Refs;
};

template <class F>
void fields(F& f, Job& j) {
    f("id", j.ID);
    f("type", j.Type);
    f("refs", j.Refs);
}

// The packages the server offers for these hardware IDs. After a failed request the
// list is empty; when only decoding failed, it holds what decoded.
[[nodiscard]] Result<void> fetchCatalog(const Context& ctx, Remote& remote, const std::vector<std::string>& hwids,
                                        std::vector<CatalogPkg>& packages);

// Takes each piece of a package as it arrives; an error stops the download and is
// what fetchPackage returns.
using PackageSink = std::function<Result<void>(std::string_view chunk)>;

// Streams package id to sink (status exactly 200 only: anything else is the error
// "הורדת החבילה נכשלה (N)" and the body is left unread). A download cut short
// fails with its cause. No retry after a 401.
[[nodiscard]] Result<void> fetchPackage(const Context& ctx, Remote& remote, std::int64_t id, const PackageSink& sink);

// The report of a scan result (none: no result); the result is not changed.
[[nodiscard]] Report buildReport(const ScanResult* result, bool rebootRequired, std::string event);

[[nodiscard]] Result<void> sendReport(const Context& ctx, Remote& remote, const Report& report);

// The jobs the server queued. After a failed request the list is empty.
[[nodiscard]] Result<void> fetchJobs(const Context& ctx, Remote& remote, std::vector<Job>& jobs);

[[nodiscard]] Result<void> sendJobResult(const Context& ctx, Remote& remote, std::int64_t id, std::string_view status,
                                         std::string_view log);

} // namespace velkor
