// Figures of the round's retention: how long one batch of pruned audit entries
// and one of jobs holds the database's writer, on a database filled for the
// purpose. Prints them with their conditions; asserts nothing.
//
//   velkor_retention_bench [--entries N] [--db URL]   (default 60000, SQLite in a temporary folder)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "server/audit/audit_log.h"
#include "server/jobs/jobs.h"
#include "server/storage/database.h"

using namespace velkor;
using namespace velkor::server;

namespace {

// Timestamp of the first generated entry; the others follow one unit apart.
constexpr std::int64_t old = 1'000'000'000;
// Entries written per transaction while filling; it has no bearing on the size of the pruned
// batches.
constexpr std::int64_t perTransaction = 1000;
// Shared by the filling and the pruning, so that both work on the audit chain with the same key.
const std::string key = auditChainKey("bench secret");

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One tenant and one machine come first, as the job rows take their machine from the machines
// table. The entries then go in by transactions of up to 1000: 2500 entries make three, the last
// with 500. Each pass adds an audit entry and a finished job with the same timestamp. A failed
// write ends the filling with false.
bool fill(Database& db, std::int64_t entries) {
    auto machine = db.write([](Session& s) -> Result<void> {
        if (auto t = s.exec("INSERT INTO tenants (name, created) VALUES ('bench', 0)", {}); !t) return t;
        return s.exec("INSERT INTO machines (tenant_id, machine_id, hostname, token_hash, enrolled) "
                      "SELECT id, 'm', 'M', 'bench token', 0 FROM tenants WHERE name = 'bench'",
                      {});
    });
    if (!machine) return false;
    for (std::int64_t done = 0; done < entries; done += perTransaction) {
        auto wrote = db.write([&](Session& s) -> Result<void> {
            for (std::int64_t i = done; i < std::min(entries, done + perTransaction); ++i) {
                const AuditRecord record{.Actor = "bench", .Address = "local", .Action = "tenant add",
                                         .Detail = R"({"tenant":"t)" + std::to_string(i) + "\"}"};
                if (auto a = appendAudit(s, record, old + i, key); !a) return a;
                if (auto j = s.exec("INSERT INTO jobs (machine, type, refs, status, created, updated) "
                                    "SELECT id, 'scan', '[]', 'done', ?, ? FROM machines LIMIT 1",
                                    {old + i, old + i});
                    !j) {
                    return j;
                }
            }
            return {};
        });
        if (!wrote) {
            std::fprintf(stderr, "fill: %s\n", wrote.error().text().c_str());
            return false;
        }
    }
    return true;
}

// Runs prune in its own write transactions until it prunes nothing; prints the batches' figures.
void measure(Database& db, const char* what, const std::function<Result<std::int64_t>(Session&)>& prune) {
    std::vector<double> times;
    std::int64_t total = 0;
    for (;;) {
        // Carries the count out of the transaction, as the write itself hands back just success or
        // an error.
        std::int64_t gone = 0;
        // The clock runs over the whole write call, so what it does around the prune counts too.
        const auto start = std::chrono::steady_clock::now();
        auto done = db.write([&](Session& s) -> Result<void> {
            auto n = prune(s);
            if (!n) return fail(n.error());
            gone = *n;
            return {};
        });
        if (!done) {
            std::fprintf(stderr, "%s: %s\n", what, done.error().text().c_str());
            return;
        }
        // The last call, which finds nothing left, is not recorded, as it would pull the average
        // down.
        if (gone == 0) break;
        times.push_back(msSince(start));
        total += gone;
    }
    // Without a batch there is no average or maximum to compute.
    if (times.empty()) return;
    double sum = 0;
    for (const auto t : times) sum += t;
    std::printf("%-6s %7lld pruned in %3zu batches: %.1f ms a batch on average, %.1f ms at most\n", what,
                static_cast<long long>(total), times.size(), sum / static_cast<double>(times.size()),
                *std::ranges::max_element(times));
}

} // namespace

int main(int argc, char** argv) {
    std::int64_t entries = 60000;
    std::string url;
    // Arguments are read in pairs of name and value; a name left without a value at the end is
    // passed over.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        // atoll gives 0 for text that is no number, which the clamp raises to 1.
        if (option == "--entries") entries = std::clamp<std::int64_t>(std::atoll(argv[i + 1]), 1, 10'000'000);
        if (option == "--db") url = argv[i + 1];
    }
    // The process ID keeps runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("velkor-retention-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    if (url.empty()) url = "sqlite:" + (folder / "bench.db").string();
    auto db = openDatabase(url);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return 1;
    }
    const auto filling = std::chrono::steady_clock::now();
    if (!fill(**db, entries)) return 1;
    std::printf("%s: %lld audit entries and jobs written in %.1f s; batches of %lld audit entries, %lld jobs\n",
                url.starts_with("sqlite:") ? "SQLite" : "PostgreSQL", static_cast<long long>(entries),
                msSince(filling) / 1000, static_cast<long long>(auditPruneBatch),
                static_cast<long long>(jobsPruneBatch));
    // Later than every generated entry: with 60000 of them the last is stamped 1000059999 and this
    // is 1000060001.
    const std::int64_t now = old + entries + 1;
    measure(**db, "audit", [&](Session& s) { return pruneAudit(s, now, now, key); });
    measure(**db, "jobs", [&](Session& s) { return pruneJobs(s, now); });
    // Lets go of the database before the folder that may hold its file is deleted.
    db->reset();
    std::filesystem::remove_all(folder);
    return 0;
}
