#pragma once
// The support server as the server fuzz targets see it: its own handlers
// (answerAgent, answerPanel) on an SQLite database and a package store in a
// temporary folder, made once per fuzzing process with a little of everything a
// request can name: tenants acme and beta with a key each, a machine of each with
// a report and a queued job, a package, and the panel's admin and a technician of
// acme signed in.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "server/api/agent_api.h"
#include "server/catalogue/package_store.h"
#include "server/panel/panel_api.h"
#include "server/panel/sign_in_limits.h"
#include "server/storage/database.h"

namespace velkor::fuzz {

struct PanelUser {
    std::string Cookie;
    std::string Csrf;
};

struct ServerWorld {
    std::string Folder;
    std::unique_ptr<server::Database> Db;
    std::unique_ptr<server::PackageStore> Store;
    server::AgentApi Agent;
    std::unique_ptr<server::SignInLimits> SignIns;
    server::PanelApi Panel;
    std::string Key;       // acme's enrolment key
    std::string BetaKey;
    std::string MachineID; // acme's machine, and its token
    std::string Token;
    std::int64_t Job = 0;  // queued for that machine
    PanelUser Admin;
    PanelUser Technician;  // of acme only
    // Only beta's machine has this host name: nothing answered to acme's
    // technician may show it.
    static constexpr std::string_view betaHost = "BETA-HOST-7731";
};

// Made on first use; a failure to make it ends the process (the fuzzer reports it).
ServerWorld& serverWorld();

// text with the placeholders $KEY, $MACHINE, $TOKEN and $JOB replaced by the
// world's values, so that seeds reach past the checks of who is asking.
[[nodiscard]] std::string withSecrets(std::string_view text, const ServerWorld& world);

// A request as the listener hands it over: the target's query decoded as the
// listener decodes it.
[[nodiscard]] platform::ServerRequest requestFor(std::string method, std::string_view target, std::string body);

// Traps unless the answer is one the server may give to anything a client sends:
// never a fault of its own (500), and a JSON envelope whose "ok" agrees with the
// status wherever the body is JSON.
void expectSound(const platform::ServerResponse& response);

} // namespace velkor::fuzz
