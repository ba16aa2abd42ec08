#include "road/host_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"

namespace velkor::test {

using namespace std::chrono_literals;

HostServer::HostServer()
    : url_(platform::getEnv("VELKOR_ROAD_SERVER").value_or("")),
      folder_(platform::getEnv("VELKOR_ROAD_HOST").value_or("")) {
    if (url_.empty() || !folder_.starts_with("Z:\\")) {
        ADD_FAILURE() << "run through road.sh, which serves the road and names its folder";
        url_.clear();
    }
}

std::string HostServer::file(const std::string& name) const { return platform::joinPath(folder_, name); }

std::string HostServer::hostFile(const std::string& name) const {
    auto path = folder_.substr(2) + "/" + name;
    std::ranges::replace(path, '\\', '/');
    return path;
}

// One ask: the words, one per line, in ask-N; road.sh answers with out-N, err-N
// and, last, exit-N.
platform::ChildExit HostServer::command(const std::vector<std::string>& args) {
    const auto n = std::to_string(asked_++);
    std::string words;
    for (const auto& arg : args) {
        EXPECT_EQ(arg.find('\n'), std::string::npos) << "a word per line: " << arg;
        words += arg + "\n";
    }
    EXPECT_TRUE(platform::writeFile(file("ask-" + n + ".new"), words));
    EXPECT_TRUE(platform::renameReplacing(file("ask-" + n + ".new"), file("ask-" + n)));
    const auto exitFile = file("exit-" + n);
    for (auto waited = 0ms; waited < 120s && !platform::fileSize(exitFile); waited += 100ms) {
        std::this_thread::sleep_for(100ms);
    }
    const auto exit = platform::readFile(exitFile);
    if (!exit) {
        ADD_FAILURE() << "road.sh did not answer: velkor-server " << words;
        return {.exitCode = -1};
    }
    return {.exitCode = std::stoll(*exit),
            .output = platform::readFile(file("out-" + n)).value_or(""),
            .errors = platform::readFile(file("err-" + n)).value_or("")};
}

std::string HostServer::value(const std::vector<std::string>& args) {
    auto ran = command(args);
    EXPECT_EQ(ran.exitCode, 0) << ran.errors;
    while (!ran.output.empty() && ran.output.back() == '\n') ran.output.pop_back();
    return ran.output;
}

} // namespace velkor::test
