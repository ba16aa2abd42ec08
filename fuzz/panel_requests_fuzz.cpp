// The control panel's JSON routes, answered by the server's own handler
// (answerPanel) against a real database, as the admin, as acme's technician,
// without a session, or with the admin's session and a wrong CSRF token (the
// first byte's low bits, and its next bit for GET or POST). The second byte picks
// a route of the table, or past its end takes the route from the first line; the
// next line is the query and the rest the body. $MACHINE and $JOB stand for the
// world's values. The sign-in is left out, its password hash taking a tenth of a
// second by design, and so is the sign-out, which would end the world's sessions.
#include <array>

#include "fuzz/fuzz.h"
#include "fuzz/server_world.h"

namespace {

using namespace velkor;

constexpr std::array routes = {
    "api/me", "api/signin", "api/fleet", "api/machine", "api/jobs", "api/approve", "api/keys", "api/keys/revoke",
    "api/setup", "api/packages", "api/packages/withdraw", "api/approvals", "api/jobs/approved", "api/packages/promote",
    "api/packages/pause", "api/packages/resume", "api/rollout", "api/pilot", "api/packages/upload",
};

platform::ServerRequest requestOf(const std::uint8_t* data, std::size_t size, const fuzz::ServerWorld& world) {
    auto input = fuzz::text(data + 2, size - 2);
    const bool post = (data[0] & 4) != 0;
    std::string route = data[1] < routes.size() ? routes[data[1]] : fuzz::nextLine(input);
    const auto query = fuzz::nextLine(input);
    auto request = fuzz::requestFor(post ? "POST" : "GET", "/panel/" + route + "?" + fuzz::withSecrets(query, world),
                                    fuzz::withSecrets(input, world));
    request.headers.emplace_back("Content-Type", "application/json");
    const fuzz::PanelUser* user = nullptr;
    switch (data[0] & 3) {
    case 0: user = &world.Admin; break;
    case 1: user = &world.Technician; break;
    case 2: return request;
    default:
        request.headers.emplace_back("Cookie", "velkor_panel=" + world.Admin.Cookie);
        request.headers.emplace_back("X-CSRF-Token", query);
        return request;
    }
    request.headers.emplace_back("Cookie", "theme=dark; velkor_panel=" + user->Cookie);
    request.headers.emplace_back("X-CSRF-Token", user->Csrf);
    return request;
}

} // namespace

// The world is made before the first input: its password hashes take seconds
// under the sanitizers, which the per-input time limit must not count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)velkor::fuzz::serverWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& world = fuzz::serverWorld();
    const auto request = requestOf(data, size, world);
    if (request.method == "POST" && (request.path.ends_with("/api/signin") || request.path.ends_with("/api/signout"))) {
        return 0;
    }
    const auto answer = server::answerPanel(world.Panel, request);
    if (!answer) __builtin_trap(); // every path under /panel/ is the panel's
    fuzz::expectSound(*answer);
    // Another tenant's machine is answered as one that does not exist.
    const bool technician = (data[0] & 3) == 1;
    const auto input = fuzz::text(data, size);
    if (technician && input.find(fuzz::ServerWorld::betaHost) == std::string_view::npos &&
        answer->body.find(fuzz::ServerWorld::betaHost) != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
