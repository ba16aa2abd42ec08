#include "support/server_program.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/fake_tools.h"

namespace velkor::test {

using namespace std::chrono_literals;

ServerProgram::ServerProgram(const ServerProgramOptions& options) {
    const auto urlFile = dir_.file("url.txt");
    EXPECT_TRUE(platform::writeFile(dir_.file("jobs.json"), options.jobs));
    EXPECT_TRUE(platform::writeFile(dir_.file("catalogue.json"), options.catalogue));
    std::vector<std::string> args = {"--url-file", urlFile, "--log", dir_.file("requests.jsonl"),
                                     "--jobs", dir_.file("jobs.json"), "--catalogue", dir_.file("catalogue.json")};
    if (!options.refuse.empty()) args.insert(args.end(), {"--refuse", options.refuse});
    if (!options.enrollKey.empty()) args.insert(args.end(), {"--enroll-key", options.enrollKey});
    thread_ = std::jthread([this, args = std::move(args)] {
        (void)platform::runChild(running_, platform::ChildSpec{
            .program = platform::joinPath(dirName(selfPath()), exeName("fake_server")), .args = args});
    });
    // Generous: a first start under Wine can be slow.
    for (int i = 0; i < 1200 && url_.empty(); ++i) {
        url_ = platform::readFile(urlFile).value_or("");
        if (url_.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(url_.empty()) << "the server program never said where it listens";
}

ServerProgram::~ServerProgram() {
    running_.cancel();
    thread_.join();
}

std::string ServerProgram::log() const { return platform::readFile(dir_.file("requests.jsonl")).value_or(""); }

} // namespace velkor::test
