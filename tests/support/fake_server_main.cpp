// The fake support server as a program of its own, for end-to-end tests that run
// the built executables:
//
//   fake_server --url-file FILE [--log FILE] [--catalogue FILE] [--jobs FILE]
//               [--packages FILE] [--enroll-key KEY] [--refuse PATH,PATH...]
//
// It writes its base URL to the url file once it listens, appends every request to
// the log as one JSON line {"method","target","headers","body"} (credentials
// shown only as "(set)") before answering it, so the log is complete once a client
// has its answers; it serves the "packages" and "jobs" members from the given JSON
// files, the package files from a JSON object of package ID to content, answers the refused paths with 403 and the error "refused: PATH", and runs
// until it is terminated.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/switches.h"
#include "base/text.h"
#include "platform/fs.h"
#include "support/fake_server.h"

namespace {

struct Options {
    std::string urlFile;
    std::string log;
    std::string catalogue;
    std::string jobs;
    std::string packages;
    std::string enrollKey;
    std::string refuse;
};

bool parse(const std::vector<std::string>& args, Options& o) {
    velkor::SwitchSet switches;
    switches.addString("url-file", &o.urlFile, "where the base URL is written once the server listens");
    switches.addString("log", &o.log, "where every request is appended");
    switches.addString("catalogue", &o.catalogue, "the JSON file of the packages served");
    switches.addString("jobs", &o.jobs, "the JSON file of the jobs served");
    switches.addString("packages", &o.packages, "the JSON file of the package files served, by ID");
    switches.addString("enroll-key", &o.enrollKey, "the enrolment key issued");
    switches.addString("refuse", &o.refuse, "comma-separated paths answered 403");
    const auto parsed = switches.parse(args);
    return parsed.outcome == velkor::SwitchSet::Outcome::Parsed && parsed.rest.empty() && !o.urlFile.empty();
}

// Credentials never reach a test artefact, not even the fake ones: a machine token
// or an enrolment key is logged as "(set)" when present.
constexpr const char* redacted = "(set)";

std::string redactedBody(const std::string& body) {
    auto parsed = velkor::json::parse(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("enrollKey")) return body;
    if (!(*parsed)["enrollKey"].get<std::string>().empty()) (*parsed)["enrollKey"] = redacted;
    return velkor::json::write(*parsed);
}

std::string requestLine(const velkor::test::RecordedRequest& r) {
    velkor::json::Value headers = velkor::json::Value::object();
    for (const auto& [name, value] : r.headers) {
        headers[name] = (velkor::equalFoldAscii(name, "X-Machine-Token") && !value.empty()) ? redacted : value;
    }
    const velkor::json::Value line = {
        {"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", redactedBody(r.body)}};
    return velkor::json::write(line) + "\n";
}

// {"ID": "content", ...}: package files as text, which is all a test needs.
bool servePackages(velkor::test::FakeServer& server, const std::string& file) {
    std::map<std::string, std::string> packages;
    if (!velkor::json::unmarshal(velkor::platform::readFile(file).value_or(""), packages)) return false;
    for (const auto& [id, content] : packages) server.setPackageFile(std::stoll(id), content);
    return true;
}

int serve(const std::vector<std::string>& args) {
    Options options;
    if (!parse(args, options)) {
        std::fputs("usage: fake_server --url-file FILE [--log FILE] [--catalogue FILE] [--jobs FILE] [--enroll-key KEY]"
                   " [--packages FILE] [--refuse PATH,PATH...]\n",
                   stderr);
        return 2;
    }
    velkor::test::FakeServer server;
    if (!options.catalogue.empty()) server.setCatalogue(velkor::platform::readFile(options.catalogue).value_or("[]"));
    if (!options.jobs.empty()) server.setJobs(velkor::platform::readFile(options.jobs).value_or("[]"));
    if (!options.packages.empty() && !servePackages(server, options.packages)) return 2;
    if (!options.enrollKey.empty()) server.setIssuedEnrollKey(options.enrollKey);
    for (std::size_t start = 0; start < options.refuse.size();) {
        auto end = options.refuse.find(',', start);
        if (end == std::string::npos) end = options.refuse.size();
        const auto path = options.refuse.substr(start, end - start);
        const velkor::json::Value answer = {{"ok", false}, {"error", "refused: " + path}};
        server.answer(path, {.status = 403, .body = velkor::json::write(answer)});
        start = end + 1;
    }
    if (!options.log.empty()) {
        server.setRequestObserver([log = options.log](const velkor::test::RecordedRequest& r) {
            if (auto file = velkor::platform::AppendFile::open(log)) (void)file->write(requestLine(r));
        });
    }
    if (!velkor::platform::writeFileReplacing(options.urlFile, server.url())) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1)); // until terminated
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return serve(velkor::argsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) { return serve(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
