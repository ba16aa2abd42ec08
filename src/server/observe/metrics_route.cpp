/*
 * Builds the Prometheus text for GET /metrics and decides who receives it. answerMetrics checks
 * the request first and calls metricsText only for a peer that passes, so a refused one costs no
 * database work. metricsText lets each source append its families to one string in a fixed order.
 * The tallies are driven by two tables, one of families with their help and one of samples, joined
 * by family name.
 */
#include "server/observe/metrics_route.h"

#include <fstream>
#include <string_view>

#include "server/observe/exposition.h"

namespace velkor::server {
namespace {

using Counter = std::atomic<std::uint64_t> Tallies::*;

// One sample of a tally family. Family has to equal a name in tallyFamilies, since a line with any
// other name is silently left out. Which is a pointer to a member, so the table can be constexpr
// and still be read from whichever Tallies is passed in.
struct TallyLine {
    std::string_view Family;
    std::string_view Labels;
    Counter Which;
};

// Each family's help first, then its samples.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> tallyFamilies = {{
    {"velkor_enrolments_total", "Enrolment requests, by result: accepted, refused (a wrong key, a malformed request) or "
                                "limited (the address turned away for its refusals)."},
    {"velkor_reports_total", "Reports from agents, by result: stored, or refused (malformed, too large, too many)."},
    {"velkor_sign_in_failures_total", "Refused sign-ins and codes at the panel, by reason: failed (a wrong name, "
                                      "password or code), locked, throttled, code_refused, code_throttled."},
}};

constexpr std::array<TallyLine, 10> tallyLines = {{
    {"velkor_enrolments_total", "result=\"accepted\"", &Tallies::EnrolmentsAccepted},
    {"velkor_enrolments_total", "result=\"refused\"", &Tallies::EnrolmentsRefused},
    {"velkor_enrolments_total", "result=\"limited\"", &Tallies::EnrolmentsLimited},
    {"velkor_reports_total", "result=\"stored\"", &Tallies::ReportsStored},
    {"velkor_reports_total", "result=\"refused\"", &Tallies::ReportsRefused},
    {"velkor_sign_in_failures_total", "reason=\"failed\"", &Tallies::SignInsFailed},
    {"velkor_sign_in_failures_total", "reason=\"locked\"", &Tallies::SignInsLocked},
    {"velkor_sign_in_failures_total", "reason=\"throttled\"", &Tallies::SignInsThrottled},
    {"velkor_sign_in_failures_total", "reason=\"code_refused\"", &Tallies::CodesRefused},
    {"velkor_sign_in_failures_total", "reason=\"code_throttled\"", &Tallies::CodesThrottled},
}};

// Walks all the sample lines once per family, because the text format wants a family's samples
// together beneath its heading. For velkor_reports_total that picks the stored and the refused
// line, wherever they stand in the table.
void exposeTallies(std::string& out, const Tallies& counts) {
    for (const auto& [name, help] : tallyFamilies) {
        family(out, name, "counter", help);
        for (const auto& line : tallyLines) {
            if (line.Family == name) sample(out, name, line.Labels, static_cast<double>((counts.*line.Which).load()));
        }
    }
}

// The kB figure of a line of /proc/self/status ("VmRSS:   1234 kB"), 0 when absent.
std::uint64_t statusKilobytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow the name directly, so that asking for Cpus_allowed does not match
        // the line of Cpus_allowed_list.
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        try {
            // stoull skips the blanks after the colon and stops at the unit: "   1234 kB" gives
            // 1234. It throws when no digits follow or the number does not fit, which is answered
            // as 0.
            return std::stoull(line.substr(field.size() + 1));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

void exposeProcess(std::string& out, std::size_t openConnections) {
    family(out, "velkor_open_connections", "gauge", "Connections open at the listener now, waiting or served.");
    sample(out, "velkor_open_connections", "", static_cast<double>(openConnections));
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel's figure is in kB and the metric in bytes, so 1234 becomes 1263616. Each
    // statusKilobytes call opens the file afresh, so the two memory figures are from slightly
    // different moments.
    sample(out, "process_resident_memory_bytes", "", static_cast<double>(statusKilobytes("VmRSS") * 1024));
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    sample(out, "process_virtual_memory_bytes", "", static_cast<double>(statusKilobytes("VmSize") * 1024));
}

bool forwarded(const platform::ServerRequest& request) {
    return request.header("Forwarded") || request.header("X-Forwarded-For") || request.header("X-Real-IP");
}

} // namespace

// Requests, Counts, Db, Fleet and Now must be set, as they are used unchecked; only
// OpenConnections may be empty, and then counts as 0.
std::string metricsText(const MetricsSources& sources) {
    std::string out;
    sources.Requests->expose(out);
    exposeTallies(out, *sources.Counts);
    sources.Db->expose(out);
    // Comes after Db's own histogram is written, so any transaction the gauges run through Db
    // shows up in the next answer, not this one.
    exposeFleet(out, sources.Fleet->get(*sources.Db, sources.Now()));
    exposeProcess(out, sources.OpenConnections ? sources.OpenConnections() : 0);
    return out;
}

std::optional<platform::ServerResponse> answerMetrics(const MetricsSources& sources,
                                                      const platform::ServerRequest& request) {
    if (forwarded(request) || !sources.Allowed.contains(request.remoteAddress)) return std::nullopt;
    platform::ServerResponse response{.contentType = "text/plain; version=0.0.4; charset=utf-8", .body = metricsText(sources)};
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

} // namespace velkor::server
