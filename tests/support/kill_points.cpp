#include "support/kill_points.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/context.h"
#include "platform/fs.h"
#include "support/children.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// Polls for the child's signal; false once the child ended or a minute passed.
bool waitUntilReady(const std::function<bool()>& ready, const std::atomic<bool>& ended) {
    for (auto waited = 0ms; waited < 60s && !ended; waited += 1ms) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::function<bool()> readinessOf(const std::string& readyFile, const KillPoints& points) {
    if (points.isReady) return points.isReady;
    if (readyFile.empty()) return {};
    // Created empty first: the span is read from it once it holds something.
    return [readyFile] { return platform::fileSize(readyFile).value_or(0) > 0; };
}

// The span over which kills are spread: the given one, or two rounds of the child.
std::chrono::microseconds spanOf(const KillPoints& points, const std::string& readyFile) {
    if (points.span.count() != 0 || readyFile.empty()) return points.span;
    const auto text = platform::readFile(readyFile).value_or("");
    return 2 * std::chrono::microseconds(std::strtoll(text.c_str(), nullptr, 10));
}

// One child, killed the kill's share of the span after it said it was ready; false
// when it was never ready.
bool killOnce(const platform::ChildSpec& spec, const std::string& readyFile, const KillPoints& points, int kill,
              std::optional<Result<platform::ChildExit>>& exit) {
    if (!readyFile.empty()) (void)platform::removeFile(readyFile);
    const auto readiness = readinessOf(readyFile, points);
    ScopedContext running(Context::background());
    std::atomic<bool> ended = false;
    bool ready = false;
    std::jthread load;
    {
        std::jthread child([&] {
            exit = platform::runChild(running, spec);
            ended = true;
        });
        ready = !readiness || waitUntilReady(readiness, ended);
        if (ready && points.load) load = std::jthread(points.load, kill);
        if (ready) std::this_thread::sleep_for(spanOf(points, readyFile) * kill / points.kills);
        running.cancel();
    }
    // The child is gone: what the load still sends fails, and it stops.
    load = {};
    return ready;
}

} // namespace

void killAtPoints(const platform::ChildSpec& child, const std::string& readyFile, const KillPoints& points,
                  const std::function<void(int kill)>& afterKill) {
    const auto name = platform::commandLineFor(child);
    for (int i = 0; i < points.kills; ++i) {
        std::optional<Result<platform::ChildExit>> exit;
        bool ready = killOnce(child, readyFile, points, i, exit);
        // Wine, loaded, now and then fails to create a process at all ("Internal
        // error"): a child that never started is started again, a few times.
        for (int again = 0; again < 3 && exit && !*exit && !ready; ++again) {
            exit.reset();
            ready = killOnce(child, readyFile, points, i, exit);
        }
        ASSERT_TRUE(exit) << name << ": did not start before kill " << i;
        ASSERT_TRUE(*exit) << name << ": did not start before kill " << i << ": " << exit->error().text();
        const auto& ended = **exit;
        ASSERT_TRUE(ready) << name << ": never ready; exit " << ended.exitCode << ": " << ended.output;
        // runChild reports a killed child as exit code 1; the children fail with others.
        if (!points.mayFinish) {
            ASSERT_EQ(ended.exitCode, 1) << name << " ended by itself before kill " << i << ": " << ended.output;
        }
        afterKill(i);
    }
}

platform::ChildSpec selfChild(const std::string& name, std::vector<std::string> args) {
    return {.program = selfPath(), .args = childArgs(name, std::move(args))};
}

} // namespace velkor::test
