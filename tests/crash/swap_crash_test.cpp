// The swap of the installed executable and the return to the previous one, run in
// a child that is killed at many points: after every kill the installed path holds
// a whole executable of one version or the other (or, where the system refused to
// replace it in one step, the moment between two renames, with the new file whole
// beside it), and the next run's recovery leaves it whole with nothing else behind.

#include <gtest/gtest.h>

#include <string>

#include "app/update/swap.h"
#include "app/update/swap_fixture.h"
#include "platform/fs.h"
#include "support/children.h"
#include "support/kill_points.h"

namespace velkor {
namespace {

// Rounds of a swap to B and a return to A, until killed. "two-step" refuses to
// replace the installed file in one step, as Windows does while its image runs.
VELKOR_CHILD(swap_rounds) {
    const auto files = agentFilesFor(args.at(1));
    const auto rename = args.at(3) == "two-step" ? test::refusingRename(files, test::Refusal::replaceInstalled) : Rename{};
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
        if (!swapIn(files, args.at(2), rename)) return 3;
        if (!returnToPrevious(files, rename)) return 4;
        if (round == 0) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            if (!platform::writeFile(args.at(0), std::to_string(took.count()))) return 5;
        }
    }
}

class SwapKilled : public testing::TestWithParam<const char*> {};

TEST_P(SwapKilled, InstalledPathAlwaysHoldsAWholeVersion) {
    test::SwapFolder folder;
    const auto& files = folder.files;
    const std::string ready = folder.dir.file("ready");
    const auto whole = [&](const std::string& path) {
        const auto bytes = folder.read(path);
        return bytes == folder.versionA || bytes == folder.versionB;
    };
    int inGap = 0;
    int midSwap = 0;
    const auto child = test::selfChild("swap_rounds", {ready, files.installed, folder.staged, GetParam()});
    test::killAtPoints(child, ready, {}, [&](int kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (!platform::fileSize(files.installed)) {
            ++inGap;
            EXPECT_EQ(std::string(GetParam()), "two-step") << "one rename replaces it: no moment without it";
            EXPECT_TRUE(whole(files.incoming)) << "between the two renames the new file is whole";
        } else {
            EXPECT_TRUE(whole(files.installed));
        }
        midSwap += platform::fileSize(files.incoming) ? 1 : 0;
        recoverAgentFiles(files);
        EXPECT_TRUE(whole(files.installed));
        for (const auto& name : folder.names()) {
            EXPECT_TRUE(name == "X" || name == "X.previous" || name == "X.lock" || name == "staged" || name == "ready") << name;
        }
        // The next run swaps as if nothing had happened; then the start again.
        auto next = swapIn(files, folder.staged);
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(folder.read(files.installed), folder.versionB);
        ASSERT_TRUE(platform::writeFile(files.installed, folder.versionA));
        ASSERT_TRUE(platform::removeFile(files.previous));
    });
    RecordProperty("killsBetweenRenames", inGap);
    EXPECT_GT(midSwap, 0) << "no kill landed inside a swap or a return";
}

INSTANTIATE_TEST_SUITE_P(Renames, SwapKilled, testing::Values("one-step", "two-step"),
                         [](const auto& info) { return std::string(info.param) == "one-step" ? "OneStep" : "TwoStep"; });

} // namespace
} // namespace velkor
