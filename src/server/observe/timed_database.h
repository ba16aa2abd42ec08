#pragma once
// A database that times every transaction it runs for the metrics, by kind (read
// or write), and otherwise hands everything to the engine below it. A write's time
// includes its wait for the engine's writer: what a request spends on it.

#include <memory>
#include <string>

#include "server/observe/exposition.h"
#include "server/storage/database.h"

namespace velkor::server {

class TimedDatabase final : public Database {
public:
    explicit TimedDatabase(std::unique_ptr<Database> engine) : engine_(std::move(engine)) {}

    [[nodiscard]] Engine engine() const override { return engine_->engine(); }
    [[nodiscard]] Result<void> write(const Work& work) override;
    [[nodiscard]] Result<void> read(const Work& work) override;
    [[nodiscard]] Result<void> backup(const std::string& path) override { return engine_->backup(path); }

    // Appends velkor_database_duration_seconds.
    void expose(std::string& out) const;

private:
    std::unique_ptr<Database> engine_;
    Histogram reads_;
    Histogram writes_;
};

} // namespace velkor::server
