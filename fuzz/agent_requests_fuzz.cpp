// The agents' requests, answered by the server's own handler (answerAgent) against
// a real database: the first byte picks the operation and whether the request
// carries the world's machine headers; then comes the query, one line, and the
// rest is the body. $KEY, $MACHINE, $TOKEN and $JOB stand for the world's values.
#include <array>

#include "fuzz/fuzz.h"
#include "fuzz/server_world.h"

namespace {

using namespace velkor;

struct Operation {
    const char* Method;
    const char* Path;
};

// Each operation of the protocol, a prefix a reverse proxy adds, a wrong method
// and a path that is none of them.
constexpr std::array operations = {
    Operation{"GET", "/api/bootstrap.php"}, Operation{"POST", "/api/enroll.php"},
    Operation{"POST", "/api/catalog.php"},  Operation{"GET", "/api/package.php"},
    Operation{"GET", "/api/jobs.php"},      Operation{"POST", "/api/jobs.php"},
    Operation{"POST", "/api/report.php"},   Operation{"POST", "/support/api/report.php"},
    Operation{"PUT", "/api/enroll.php"},    Operation{"GET", "/api/other.php"},
};

} // namespace

// The world is made before the first input: its password hashes take seconds
// under the sanitizers, which the per-input time limit must not count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)velkor::fuzz::serverWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& world = fuzz::serverWorld();
    const auto& operation = operations[data[0] % operations.size()];
    const bool asMachine = (data[0] / operations.size()) % 2 == 1;
    auto input = fuzz::text(data + 1, size - 1);
    const auto query = fuzz::nextLine(input);
    auto request = fuzz::requestFor(operation.Method, std::string(operation.Path) + "?" + fuzz::withSecrets(query, world),
                                    fuzz::withSecrets(input, world));
    if (asMachine) {
        request.headers = {{"X-Machine-Id", world.MachineID}, {"X-Machine-Token", world.Token}};
    } else {
        request.headers = {{"X-Machine-Id", world.MachineID}, {"X-Machine-Token", fuzz::withSecrets(query, world)}};
    }
    const auto answer = server::answerAgent(world.Agent, request);
    if (!answer) {
        // Only a path outside the protocol goes unanswered.
        if (std::string_view(operation.Path).ends_with(".php") && operation.Path != std::string_view("/api/other.php")) {
            __builtin_trap();
        }
        return 0;
    }
    fuzz::expectSound(*answer);
    return 0;
}
