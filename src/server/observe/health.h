#pragma once
// GET /healthz, for load balancers and monitors (no sign-in): 200 only when the
// database answers a query and the package store can be written and read back,
// else 503 naming the part that fails. Plain text, one line per part:
//
//   database: ok|failing
//   package store: ok|failing
//
// The causes stay in the server's log (a line when a part starts failing and one
// when it is well again), not in the answer, which anyone may ask for. A check
// writes nothing to the database; at most one runs at a time, and one finished
// within the last second is answered again, so that a flood of checks costs
// what one does.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/http_server.h"
#include "server/catalogue/package_store.h"
#include "server/storage/database.h"

namespace velkor::server {

class HealthCheck {
public:
    HealthCheck(Database& db, const PackageStore& store) : db_(db), store_(store) {}

    [[nodiscard]] platform::ServerResponse answer();

private:
    struct Outcome {
        bool Database = false;
        bool Store = false;
    };
    [[nodiscard]] Outcome check();
    void noteChange(std::string_view part, bool& was, const Result<void>& now);

    Database& db_;
    const PackageStore& store_;
    std::mutex running_; // one check at a time; guards everything below
    Outcome outcome_;
    std::chrono::steady_clock::time_point checkedAt_;
    bool checked_ = false;
    bool databaseWell_ = true; // as last logged
    bool storeWell_ = true;
};

} // namespace velkor::server
