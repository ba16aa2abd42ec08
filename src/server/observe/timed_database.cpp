/*
 * Wraps another database, timing its reads and writes into two histograms that expose writes as
 * one family.
 */
#include "server/observe/timed_database.h"

#include <chrono>

namespace velkor::server {

Result<void> TimedDatabase::write(const Work& work) {
    const auto started = std::chrono::steady_clock::now();
    auto done = engine_->write(work);
    // Observed before the result is looked at, so a failed transaction is timed like a successful
    // one. The steady clock keeps a change of the system time out of the figure.
    writes_.observe(std::chrono::steady_clock::now() - started);
    return done;
}

Result<void> TimedDatabase::read(const Work& work) {
    const auto started = std::chrono::steady_clock::now();
    auto done = engine_->read(work);
    reads_.observe(std::chrono::steady_clock::now() - started);
    return done;
}

void TimedDatabase::expose(std::string& out) const {
    constexpr std::string_view name = "velkor_database_duration_seconds";
    family(out, name, "histogram", "Time of the database's transactions, by kind; a write's includes its wait for the writer.");
    reads_.expose(out, name, "kind=\"read\"");
    writes_.expose(out, name, "kind=\"write\"");
}

} // namespace velkor::server
