#pragma once
// The support server's operations: catalogue, package download, report, jobs (their
// paths and records: wire/protocol.h). The time limit of each:
//
//   fetchCatalog   45 s
//   fetchPackage   30 min
//   fetchAgentFile 30 min
//   sendReport     45 s
//   fetchJobs      30 s
//   sendJobResult  30 s
// All but fetchPackage go through call (enrolment, one retry after a 401). Each
// takes the caller's context and applies its own limit within it, which covers
// the enrolment and the retry too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/remote.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace velkor {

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

// Streams the agent file at path (an offered update's Url, from "/") to sink, as
// fetchPackage does a package; a status other than 200 is the error
// "הורדת העדכון נכשלה (N)".
[[nodiscard]] Result<void> fetchAgentFile(const Context& ctx, Remote& remote, std::string_view path, const PackageSink& sink);

// The report of a scan result (none: no result); the result is not changed.
[[nodiscard]] Report buildReport(const ScanResult* result, bool rebootRequired, std::string event);

[[nodiscard]] Result<void> sendReport(const Context& ctx, Remote& remote, const Report& report);

// The jobs the server queued, and into update, when given, the agent version it
// offers. After a failed request the list is empty and update unset.
[[nodiscard]] Result<void> fetchJobs(const Context& ctx, Remote& remote, std::vector<Job>& jobs,
                                     std::optional<AgentUpdate>* update = nullptr);

[[nodiscard]] Result<void> sendJobResult(const Context& ctx, Remote& remote, std::int64_t id, std::string_view status,
                                         std::string_view log);

} // namespace velkor
