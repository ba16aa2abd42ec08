/*
 * Puts copies of one prebuilt program under the names a test wants into a temporary folder, and
 * reads back what those copies wrote. The constructor points PATH at the folder and FAKE_TOOL_LOG
 * at a file inside it, so a child that inherits the environment finds the copies and logs to that
 * file. Reading parses the log afresh each time, so later calls show up in later reads.
 */
#include "support/fake_tools.h"

#include "base/json.h"
#include "platform/fs.h"
#include "support/children.h"

namespace velkor::test {

std::string exeName(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

std::string fakeToolPath() { return platform::joinPath(dirName(selfPath()), exeName("fake_tool")); }

FakeTools::FakeTools()
    : log_(dir_.file("calls.log")), pathEnv_("PATH", dir_.path().c_str()), logEnv_("FAKE_TOOL_LOG", log_.c_str()) {}

void FakeTools::install(const std::string& name) const { installFile(exeName(name)); }

void FakeTools::installFile(const std::string& fileName) const { copyFile(fakeToolPath(), dir_.file(fileName)); }

std::vector<std::vector<std::string>> FakeTools::calls() const { return readCallLog(log_); }

std::vector<std::vector<std::string>> readCallLog(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    const auto text = platform::readFile(path).value_or("");
    std::size_t start = 0;
    // Takes only lines ended by '\n'; an unfinished last line is left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> call;
        if (!json::unmarshal(text.substr(start, end - start), call)) call = {"<unreadable log line>"};
        out.push_back(call);
    }
    return out;
}

std::vector<std::string> FakeTools::toolsRun() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
        if (call.at(0) != "powershell") {
            out.push_back(call.at(0));
            continue;
        }
        const auto& path = call.at(6); // after -NoProfile ... -File
        std::string script = path.substr(path.find_last_of("\\/") + 1);
        // With "C:\x\scan.ps1" at 6 and "-Full" at 7 this gives "scan.ps1 -Full".
        for (std::size_t i = 7; i < call.size(); ++i) {
            script += ' ';
            script += call[i];
        }
        out.push_back(script);
    }
    return out;
}

} // namespace velkor::test
