// The local API as a page or an attacker reaches it: method, target, Host,
// token and body, one per line, the rest of the input being the body. Half of
// the inputs carry the right token (first byte odd), so the routes behind the
// guard are reached too. Settings saves that name a server are left out: they
// would enrol over the network.
#include <cctype>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "app/ui/api.h"
#include "fuzz/fuzz.h"
#include "platform/fs.h"

namespace {

using namespace velkor;

ScanResult oneDriver() {
    ScanResult result;
    result.Drivers = {Driver{.ID = "a", .Name = "Graphics", .Source = "wu", .Tag = "critical"},
                      Driver{.ID = "b", .Name = "Disk", .Tag = "ok"}};
    return result;
}

WorkflowOps instantOps() {
    return {.scan = [](const Context&, Remote*, const ProgressFn&) -> Result<ScanResult> { return oneDriver(); },
            .createRestorePoint = [](const Context&) -> Result<void> { return {}; },
            .installOne = [](const Context&, Remote*, const Driver&) { return InstallOutcome{}; }};
}

struct Served {
    App app{instantOps()};
    platform::RequestHandler handler = routes(app, ApiHooks{.reboot = [](const Context&) -> Result<void> { return {}; },
                                                            .ensureAgentTask = [](const Context&) {}});
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const std::string data = "/tmp/velkor-api-fuzz-" + std::to_string(::getpid());
    (void)velkor::platform::createDirectories(data);
    ::setenv("ProgramData", data.c_str(), 1);
    ::unsetenv("VELKOR_DEMO");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Served served;
    if (size == 0) return 0;
    const bool withToken = data[0] & 1;
    auto input = fuzz::text(data + 1, size - 1);
    platform::ServerRequest request{.method = fuzz::nextLine(input)};
    std::string target = fuzz::nextLine(input);
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query.emplace("t", target.substr(question + 1));
    request.headers.emplace_back("Host", fuzz::nextLine(input));
    std::string token = fuzz::nextLine(input);
    request.headers.emplace_back("X-Token", withToken ? served.app.token() : token);
    request.body = std::string(input);
    // Member names match in any letter case, and escapes could spell one.
    if (request.method == "POST" && request.path == "/api/settings") {
        std::string lower = request.body;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("serverurl") != std::string::npos || lower.find('\\') != std::string::npos) return 0;
    }
    const auto response = served.handler(request);
    if (response.status != 200 && response.status != 403 && response.status != 404 && response.status != 405) {
        __builtin_trap();
    }
    return 0;
}
