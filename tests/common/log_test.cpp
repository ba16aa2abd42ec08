#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

// Every case logs from a child process of its own: a destination once set stays
// for the life of the process, and an open log file would keep its folder from
// being removed on Windows.

constexpr int writers = 8;
constexpr int linesPerWriter = 250;

// Lengths vary so that a line torn apart would not line up with another, and
// every third message brings its own line feed, which must not be doubled.
std::string writerMessage(int writer, int line) {
    std::string message = "writer " + std::to_string(writer) + " line " + std::to_string(line) + " " +
                          std::string(static_cast<std::size_t>(line % 37) * 5, 'x');
    if (line % 3 == 0) message += '\n';
    return message;
}

bool logTo(const std::string& path) {
    auto file = platform::AppendFile::open(path);
    if (!file) return false;
    setLogDestination(std::move(*file));
    return true;
}

VELKOR_CHILD(log_offset) {
    if (!logTo(args.at(0))) return 2;
    logLine("offset " + std::to_string(platform::localNow().offsetSeconds));
    return 0;
}

VELKOR_CHILD(log_from_threads) {
    if (!logTo(args.at(0))) return 2;
    std::vector<std::jthread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([writer] {
            for (int line = 0; line < linesPerWriter; ++line) logLine(writerMessage(writer, line));
        });
    }
    return 0;
}

std::int64_t runSelf(const std::string& name, const std::string& logPath) {
    auto exit = platform::runChild(Context::background(),
                                   platform::ChildSpec{.program = test::selfPath(), .args = test::childArgs(name, {logPath})});
    EXPECT_TRUE(exit) << exit.error().text();
    return exit ? exit->exitCode : -1;
}

std::int64_t unixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// "YYYY/MM/DD HH:MM:SS" of a moment seen offset seconds east of UTC, worked out
// with the standard calendar rather than the product's own.
std::string wallClock(std::int64_t seconds, std::int32_t offset) {
    using namespace std::chrono;
    const sys_seconds local{std::chrono::seconds(seconds + offset)};
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02u/%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

TEST(Log, LocalTimeAndOffsetOfTheZoneInForce) {
    // The same clock stamps the scan result and the report, so its offset is
    // checked along with the line's wall-clock time.
    const struct {
        const char* tz;
        std::int32_t offset;
    } cases[] = {
        {"UTC-3", 3 * 3600},                 // POSIX signs: three hours east of Greenwich
        {"ABC+4:30", -(4 * 3600 + 30 * 60)}, // west, with minutes
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto path = dir.file("test.log");
        test::ScopedEnv tz("TZ", c.tz);
        const auto before = unixSeconds();
        ASSERT_EQ(runSelf("log_offset", path), 0) << c.tz;
        const auto after = unixSeconds();

        // Any second in between will do: the hour or the day may turn meanwhile.
        const auto line = platform::readFile(path).value_or("<missing>");
        const auto lineAt = [&](std::int64_t s) {
            return wallClock(s, c.offset) + " offset " + std::to_string(c.offset) + "\n";
        };
        bool found = false;
        for (auto s = before; s <= after && !found; ++s) found = line == lineAt(s);
        EXPECT_TRUE(found) << c.tz << ": got " << line << "want " << lineAt(before) << "  to " << lineAt(after);
    }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    test::TempDir dir;
    const auto path = dir.file("test.log");
    ASSERT_EQ(runSelf("log_from_threads", path), 0);
    const auto text = platform::readFile(path).value_or("");
    ASSERT_TRUE(text.ends_with('\n'));

    const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (writer \d+ line \d+ x*))");
    std::vector<std::string> got;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto line = text.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << "line " << got.size() + 1 << ": " << line;
        got.push_back(match[1]);
    }
    std::vector<std::string> want;
    for (int writer = 0; writer < writers; ++writer) {
        for (int line = 0; line < linesPerWriter; ++line) {
            auto message = writerMessage(writer, line);
            if (message.ends_with('\n')) message.pop_back();
            want.push_back(message);
        }
    }
    std::ranges::sort(got);
    std::ranges::sort(want);
    std::vector<std::string> lost;
    std::vector<std::string> extra;
    std::ranges::set_difference(want, got, std::back_inserter(lost));
    std::ranges::set_difference(got, want, std::back_inserter(extra));
    EXPECT_TRUE(lost.empty()) << lost.size() << " lines lost, the first: " << lost.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " lines written twice, the first: " << extra.front();
}

} // namespace
} // namespace velkor
