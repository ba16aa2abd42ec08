/*
 * Runs the fake server as a child process for as long as the object lives, and reads back the
 * requests it logged. The constructor writes the input files first, then starts the child on a
 * thread and waits until the URL file has content. The log is read anew on each call. The helpers
 * at the end build a job report and its log text in the same form as the requests read back.
 */
#include "support/server_program.h"

#include <gtest/gtest.h>

#include "base/json.h"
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
    EXPECT_TRUE(platform::writeFile(dir_.file("packages.json"), options.packages));
    std::vector<std::string> args = {"--url-file", urlFile, "--log", dir_.file("requests.jsonl"),
                                     "--jobs", dir_.file("jobs.json"), "--catalogue", dir_.file("catalogue.json"),
                                     "--packages", dir_.file("packages.json")};
    if (!options.refuse.empty()) args.insert(args.end(), {"--refuse", options.refuse});
    if (!options.enrollKey.empty()) args.insert(args.end(), {"--enroll-key", options.enrollKey});
    // runChild blocks until the child ends, so it needs a thread; the arguments are moved in
    // because the constructor returns earlier.
    thread_ = std::jthread([this, args = std::move(args)] {
        (void)platform::runChild(running_, platform::ChildSpec{
            .program = platform::joinPath(dirName(selfPath()), exeName("fake_server")), .args = args});
    });
    // Generous: a first start under Wine can be slow.
    for (int i = 0; i < 1200 && url_.empty(); ++i) {
        // Up to 1200 tries 50 ms apart, about a minute in all.
        url_ = platform::readFile(urlFile).value_or("");
        if (url_.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(url_.empty()) << "the server program never said where it listens";
}

ServerProgram::~ServerProgram() {
    // Cancel before joining: the thread is in runChild until the child has ended.
    running_.cancel();
    thread_.join();
}

std::string ServerProgram::log() const { return platform::readFile(dir_.file("requests.jsonl")).value_or(""); }

std::vector<ReceivedRequest> ServerProgram::received() const {
    std::vector<ReceivedRequest> out;
    const auto text = log();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        auto line = json::parse(text.substr(start, end - start));
        // One bad line replaces the whole result, earlier requests included.
        if (!line) return {{"<unreadable request line>", ""}};
        out.push_back({(*line)["method"].get<std::string>() + " " + (*line)["target"].get<std::string>(),
                       (*line)["body"].get<std::string>()});
    }
    return out;
}

// Keys come in the fixed order id, log, status: 7, "done" and "ok" give
// {"id":7,"log":"ok","status":"done"}.
ReceivedRequest jobResult(std::int64_t id, std::string_view status, std::string_view log) {
    std::string body = R"({"id":)";
    body += std::to_string(id);
    body += R"(,"log":)";
    // marshal adds the quotes and escapes the log; status goes in as it is, so it must need no
    // escaping.
    body += json::marshal(std::string(log));
    body += R"(,"status":")";
    body += status;
    return {"POST /api/jobs.php", body + "\"}"};
}

std::string jobLog(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const auto line : lines) {
        // Newlines go between lines, so the text does not gain one at its end.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

} // namespace velkor::test
