#include "app/remote/operations.h"

#include "base/json.h"
#include "common/product.h"
#include "platform/http.h"
#include "wire/protocol.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto catalogLimit = 45s;
constexpr auto reportLimit = 45s;
constexpr auto jobsLimit = 30s;
constexpr auto packageLimit = 30min;

// call, then the answer's members decoded into answer (what decoded is kept).
template <class Answer>
Result<void> callFor(const Context& caller, Remote& remote, Clock::duration limit, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, Answer& answer) {
    ScopedContext ctx(caller, limit);
    std::string bytes;
    if (auto called = remote.call(ctx, method, path, body, &bytes); !called) return called;
    return json::unmarshal(bytes, answer);
}

} // namespace

Result<void> fetchCatalog(const Context& ctx, Remote& remote, const std::vector<std::string>& hwids,
                          std::vector<CatalogPkg>& packages) {
    CatalogAnswer answer;
    auto result = callFor(ctx, remote, catalogLimit, "POST", "/api/catalog.php", json::marshal(CatalogRequest{hwids}), answer);
    packages = std::move(answer.packages);
    return result;
}

namespace {

// A file streamed from path to sink; refusedText names what failed with its status.
Result<void> fetchFile(const Context& ctx, Remote& remote, std::string_view path, const PackageSink& sink,
                       std::string_view refusedText) {
    if (auto enrolled = remote.ensureEnrolled(ctx); !enrolled) return enrolled;
    auto url = remote.urlFor(path);
    if (!url) return fail(url.error());
    const platform::HttpRequest request{.method = "GET", .url = std::move(*url), .headers = remote.machineHeaders()};
    std::optional<Error> refused; // by the sink, which then stops the download
    platform::HttpHandlers handlers;
    handlers.wantBody = [](int status) { return status == 200; };
    handlers.onBody = [&](std::string_view chunk) {
        if (auto taken = sink(chunk); !taken) refused = taken.error();
        return !refused;
    };
    auto sent = platform::httpSend(ctx, request, packageLimit, handlers);
    if (!sent) return fail(sent.error());
    if (sent->status != 200) return fail(std::string(refusedText) + " (" + std::to_string(sent->status) + ")");
    if (refused) return fail(*refused);
    if (sent->bodyError) return fail(*sent->bodyError); // a file cut short is no package
    return {};
}

} // namespace

Result<void> fetchPackage(const Context& ctx, Remote& remote, std::int64_t id, const PackageSink& sink) {
    return fetchFile(ctx, remote, "/api/package.php?id=" + std::to_string(id), sink, "הורדת החבילה נכשלה");
}

Result<void> fetchAgentFile(const Context& ctx, Remote& remote, std::string_view path, const PackageSink& sink) {
    return fetchFile(ctx, remote, path, sink, "הורדת העדכון נכשלה");
}

Report buildReport(const ScanResult* result, bool rebootRequired, std::string event) {
    Report report{.AppVersion = std::string(appVersion), .RebootRequired = rebootRequired, .Event = std::move(event)};
    if (result == nullptr) return report;
    report.Computer = result->Computer;
    report.WUError = result->WUError;
    report.LastScan = formatDateTime(result->When, '-');
    for (const auto& driver : result->Drivers) {
        Driver copy = driver;
        copy.Pkg.reset();
        report.Drivers.push_back(std::move(copy));
        if (driver.awaitsInstall()) {
            ++report.Updates;
            if (driver.Tag == "critical") ++report.Critical;
        }
    }
    return report;
}

Result<void> sendReport(const Context& caller, Remote& remote, const Report& report) {
    ScopedContext ctx(caller, reportLimit);
    return remote.call(ctx, "POST", "/api/report.php", json::marshal(report), nullptr);
}

Result<void> fetchJobs(const Context& ctx, Remote& remote, std::vector<Job>& jobs, std::optional<AgentUpdate>* update) {
    JobsAnswer answer;
    auto result = callFor(ctx, remote, jobsLimit, "GET", "/api/jobs.php", std::nullopt, answer);
    jobs = std::move(answer.jobs);
    if (update != nullptr) *update = result ? std::move(answer.update) : std::nullopt;
    return result;
}

Result<void> sendJobResult(const Context& caller, Remote& remote, std::int64_t id, std::string_view status,
                           std::string_view log) {
    ScopedContext ctx(caller, jobsLimit);
    const JobResultRequest body{id, std::string(log), std::string(status)};
    return remote.call(ctx, "POST", "/api/jobs.php", json::marshal(body), nullptr);
}

} // namespace velkor
