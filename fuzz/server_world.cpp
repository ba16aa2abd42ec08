/*
 * Builds one small working server per process and lends it to the fuzz targets. The accounts, keys
 * and package are made by the server's own commands run in process; then the database they filled
 * is opened, and machines, sessions and a job are added on top through the server's handlers and
 * functions. That order matters, since each step uses what the one before left in the data folder
 * or in the ServerWorld. The remaining helpers put the world's values into fuzzed text, shape
 * requests and judge answers.
 */
#include "fuzz/server_world.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "server/audit/audit_log.h"
#include "server/cli/commands.h"
#include "server/core/data_folder.h"
#include "server/fleet/machines.h"
#include "server/panel/accounts.h"
#include "server/panel/authenticators.h"
#include "server/panel/sessions.h"
#include "wire/protocol.h"

namespace velkor::fuzz {
namespace {

// Typed at the password prompt of the commands and given again by signedIn, so both must use this
// one value.
constexpr std::string_view password = "fuzz the forms";

// Ends the process instead of returning an error: no input means anything against a half-made
// world. abort() skips the atexit handlers, so the folder stays behind.
[[noreturn]] void cannotMake(std::string_view what) {
    std::cerr << "server world: " << what << "\n";
    std::abort();
}

// A command of the server, in process, on the world's data folder.
std::string command(const ServerWorld& world, std::vector<std::string> args) {
    args.insert(args.end(), {"--data", world.Folder});
    std::ostringstream out;
    std::ostringstream errors;
    const auto typed = []() -> Result<std::string> { return std::string(password); };
    if (server::runCommand(args, out, errors, world.Agent.Now, typed) != 0) cannotMake(args[0] + ": " + errors.str());
    // The printed key is sent on as a JSON value, where a trailing line feed would become part of
    // it.
    auto text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// For set-up requests only, which must succeed: any status but 200, or a body that does not parse,
// ends the process with that body as the message.
json::Value answered(const platform::ServerResponse& response) {
    auto body = json::parse(response.body);
    if (response.status != 200 || !body) cannotMake(response.body);
    return *body;
}

// A machine enrolled with key, with a report of a few rows; returns its token.
std::string enrolled(const ServerWorld& world, const std::string& key, const std::string& machineID,
                     std::string_view host) {
    const EnrollRequest enrol{.enrollKey = key, .hostname = std::string(host), .machineId = machineID};
    auto request = requestFor("POST", "/api/enroll.php", json::marshal(enrol));
    const std::string token = answered(*server::answerAgent(world.Agent, request))["token"];
    Report report{.AppVersion = "1.4.0", .Computer = {.Name = std::string(host)}, .LastScan = "2026-12-16 10:00:00"};
    // Row 0 is a device with an update waiting (1.0 to 2.0, with a source and a ref); rows 1 and 2
    // are up to date and leave those members empty.
    for (int r = 0; r < 3; ++r) {
        report.Drivers.push_back({.ID = "dev:" + std::to_string(r), .Kind = "device", .Name = "Device " + std::to_string(r),
                                  .Class = "Net", .CurVersion = "1.0", .NewVersion = r == 0 ? "2.0" : "",
                                  .Source = r == 0 ? "wu" : "", .Ref = r == 0 ? "ref-0" : "", .Tag = r == 0 ? "update" : "ok"});
    }
    request = requestFor("POST", "/api/report.php", json::marshal(report));
    // The report is sent as the machine just enrolled, so it needs the token from the first
    // answer.
    request.headers = {{"X-Machine-Id", machineID}, {"X-Machine-Token", token}};
    (void)answered(*server::answerAgent(world.Agent, request));
    return token;
}

PanelUser signedIn(const ServerWorld& world, const std::string& name) {
    const auto now = world.Panel.Now();
    // The second factor is taken as passed: the fuzzer plays with what a signed-in
    // user sends, not with sign-in itself.
    const auto passed = [](server::Session&, const server::User&) -> Result<bool> { return true; };
    auto user = server::signIn(*world.Db, world.SignIns->Hashes, {.Name = name, .Password = password, .Address = "127.0.0.1"},
                               now, passed);
    if (!user) cannotMake(user.error().text());
    PanelUser panelUser;
    // The session is started inside a write to the database; panelUser is filled there and
    // returned only once the whole write has succeeded.
    auto wrote = world.Db->write([&](server::Session& session) -> Result<void> {
        auto started = server::startSession(session, *user, "127.0.0.1", now, now);
        if (!started) return fail(started.error());
        panelUser = {.Cookie = started->Token, .Csrf = started->Csrf};
        return {};
    });
    if (!wrote) cannotMake(wrote.error().text());
    return panelUser;
}

// The panel's jobs request names a machine by this number, not by the ID the machine enrolled
// with.
std::int64_t numberOf(const ServerWorld& world, const std::string& machineID) {
    std::int64_t number = 0;
    auto found = world.Db->read([&](server::Session& session) -> Result<void> {
        auto machine = server::findMachine(session, machineID);
        if (!machine) return fail(machine.error());
        number = machine->Number;
        return {};
    });
    if (!found) cannotMake(found.error().text());
    return number;
}

// Tenants come first because the keys and the technician name them. The folder and the clock must
// already be set, as every command uses both.
void makeAccountsAndPackage(ServerWorld& world) {
    (void)command(world, {"tenant", "add", "acme"});
    (void)command(world, {"tenant", "add", "beta"});
    world.Key = command(world, {"key", "create", "--tenant", "acme"});
    world.BetaKey = command(world, {"key", "create", "--tenant", "beta"});
    (void)command(world, {"user", "add", "dana", "--role", "admin"});
    (void)command(world, {"user", "add", "eli", "--role", "technician", "--tenant", "acme"});
    const auto file = platform::joinPath(world.Folder, "driver.zip");
    // The space after \x04 ends the escape: without it, \x04a would be read as the single byte
    // 0x4A.
    if (!platform::writeFile(file, "PK\x03\x04 a driver")) cannotMake("driver.zip");
    (void)command(world, {"package", "add", file, "--name", "Intel LAN", "--class", "Net", "--version", "2.0", "--type",
                          "zip", "--hwid", "PCI\\VEN_8086&DEV_15F3", "--everyone"});
}

ServerWorld made() {
    // Made before the handler is registered, so still there when it runs.
    static const std::string folder = "/tmp/velkor-server-fuzz-" + std::to_string(::getpid());
    // Registered while serverWorld()'s static is still being made, so at exit the world is
    // destroyed first, with the database it owns, and the folder removed after it.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    ServerWorld world;
    world.Folder = folder;
    if (!platform::createDirectories(platform::joinPath(world.Folder, "packages"))) cannotMake(world.Folder);
    // A fixed clock: the sessions stay live however long the fuzzer runs.
    world.Agent = {.Now = [] { return std::int64_t{1'800'000'000}; }};
    makeAccountsAndPackage(world);
    // The commands made the server's secret; the audit chain and the bootstrap key use it.
    auto data = server::openDataFolder(world.Folder);
    auto secret = data ? server::serverSecret(*data) : Result<std::string>(fail(data.error()));
    if (!secret) cannotMake(secret.error().text());
    world.Agent.Secret = *secret;
    auto db = server::openDatabase("sqlite:" + platform::joinPath(world.Folder, "velkor.db"));
    if (!db) cannotMake(db.error().text());
    world.Db = std::move(*db);
    world.Store = std::make_unique<server::PackageStore>(platform::joinPath(world.Folder, "packages"));
    // Plain pointers to what the world's own smart pointers hold: moving the world moves the
    // owners, not the objects, so these stay valid.
    world.Agent.Db = world.Db.get();
    world.Agent.Store = world.Store.get();
    world.SignIns = std::make_unique<server::SignInLimits>();
    // Must be filled before signedIn, which reads its clock. Uploads are capped at 1 << 20 bytes,
    // 1 MiB.
    world.Panel = {.Db = world.Db.get(), .Now = world.Agent.Now, .SetupFile = platform::joinPath(world.Folder, "none.exe"),
                   .AuditKey = server::auditChainKey(*secret), .Store = world.Store.get(), .MaxUpload = 1 << 20,
                   .SignIns = world.SignIns.get(), .AuthenticatorKey = server::authenticatorKey(*secret)};
    world.MachineID = "acme-pc";
    world.Token = enrolled(world, world.Key, world.MachineID, "ACME-PC");
    (void)enrolled(world, world.BetaKey, "beta-pc", ServerWorld::betaHost);
    world.Admin = signedIn(world, "dana");
    world.Technician = signedIn(world, "eli");
    // Needs the machine enrolled and the admin signed in; the answer's number is what $JOB stands
    // for.
    auto queue = requestFor("POST", "/panel/api/jobs",
                            json::write(json::Value{{"machine", numberOf(world, world.MachineID)}, {"type", "scan"}}));
    queue.headers = {{"Cookie", "velkor_panel=" + world.Admin.Cookie}, {"X-CSRF-Token", world.Admin.Csrf},
                     {"Content-Type", "application/json"}};
    world.Job = answered(*server::answerPanel(world.Panel, queue))["job"];
    return world;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. An empty from would never finish.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

} // namespace

// Made on the first call and then shared by all inputs: what one input changes is still there for
// the next, so checks should compare before and after, not with fixed counts.
ServerWorld& serverWorld() {
    static ServerWorld world = made();
    return world;
}

// Plain text replacement, also inside longer words: with job 7, "id=$JOB1" becomes "id=71".
std::string withSecrets(std::string_view text, const ServerWorld& world) {
    std::string replaced(text);
    replaceAll(replaced, "$KEY", world.Key);
    replaceAll(replaced, "$MACHINE", world.MachineID);
    replaceAll(replaced, "$TOKEN", world.Token);
    replaceAll(replaced, "$JOB", std::to_string(world.Job));
    return replaced;
}

// Without a '?', find gives npos and the whole target is the path; "/panel/api/jobs?a=1" gives the
// path "/panel/api/jobs" and the query a=1.
platform::ServerRequest requestFor(std::string method, std::string_view target, std::string body) {
    return {.method = std::move(method), .path = std::string(target.substr(0, target.find('?'))),
            .query = platform::queryOf(target), .body = std::move(body), .remoteAddress = "198.51.100.7"};
}

// A refusal is a sound answer, a 500 never is. Answers that are not JSON are checked for their
// status alone.
void expectSound(const platform::ServerResponse& response) {
    if (response.status == 500) __builtin_trap();
    if (!response.contentType.starts_with("application/json")) return;
    auto body = json::parse(response.body);
    if (!body || !body->is_object() || !(*body)["ok"].is_boolean()) __builtin_trap();
    // The body and the status must agree: ok true with a 400 traps, and so does ok false with a
    // 200.
    if ((*body)["ok"].get<bool>() != (response.status == 200)) __builtin_trap();
}

} // namespace velkor::fuzz
