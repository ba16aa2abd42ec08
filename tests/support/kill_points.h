#pragma once
// Kills a child of the test program at many points of its work, so a test can show
// that what the child writes survives every one of them.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velkor::test {

struct KillPoints {
    int kills = 40;                    // children started, and killed
    std::chrono::microseconds span{0}; // kill i comes i * span / kills after the child was ready
    bool mayFinish = false;            // a whole run of a real program may end before its kill
    // For a child that serves others rather than working by itself (the support
    // server): polled in place of a readyFile until it holds, and once it does,
    // load runs on a thread of the test, making the child's work, until the child
    // is gone (its stop token says so), before afterKill.
    std::function<bool()> isReady;
    std::function<void(std::stop_token stop, int kill)> load;
};

// Starts child points.kills times, one after another. With a readyFile the child
// must create it once its work is under way, holding the microseconds its first
// round of work took, and then keep working in such rounds until it is killed; a
// span of zero then stands for two such rounds, so the kills fall evenly over
// every step of a round whatever the machine's pace. Without a readyFile, offsets
// count from the start (or from isReady, with a load running). The parent waits kill i's offset, ends the child with the
// platform's hardest kill (SIGKILL to its process group; TerminateJobObject on
// Windows, as for an ended context), and then calls afterKill(i). A child that
// ends by itself (unless points.mayFinish), or is not ready within a minute, is a
// fatal test failure.
void killAtPoints(const platform::ChildSpec& child, const std::string& readyFile, const KillPoints& points,
                  const std::function<void(int kill)>& afterKill);

// This program's child `name` (a VELKOR_CHILD) with args.
[[nodiscard]] platform::ChildSpec selfChild(const std::string& name, std::vector<std::string> args = {});

} // namespace velkor::test
