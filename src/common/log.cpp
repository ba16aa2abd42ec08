/*
 * Keeps one optional log file behind a mutex and writes formatted lines to it, or to standard
 * error when there is no file or its write fails.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace velkor {
namespace {

struct Logger {
    std::mutex mutex;
    std::optional<platform::AppendFile> file;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

} // namespace

void setLogDestination(platform::AppendFile file) {
    std::scoped_lock lock(logger().mutex);
    logger().file = std::move(file);
}

void closeLog() {
    std::scoped_lock lock(logger().mutex);
    logger().file.reset();
}

std::string formatLogLine(const Timestamp& t, std::string_view message) {
    std::string line = formatDateTime(t, '/') + " " + std::string(message);
    if (!line.ends_with('\n')) line += '\n';
    return line;
}

void logLine(std::string_view message) {
    // Formatted before locking, so threads wait only for the write itself; lines can therefore
    // land slightly out of time order.
    const auto line = formatLogLine(platform::localNow(), message);
    auto& log = logger();
    std::scoped_lock lock(log.mutex);
    if (log.file && log.file->write(line)) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace velkor
