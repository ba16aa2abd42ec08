#include "hostile_fixture.h"

#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "server/cli/commands.h"
#include "support/raw_socket.h"
#include "../totp_codes.h"

namespace velkor::test {

using namespace std::chrono_literals;

std::string Reply::header(std::string_view name) const {
    std::istringstream lines(Head);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || !equalFoldAscii(std::string_view(line).substr(0, colon), name)) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
    }
    return {};
}

Reply exchange(int port, const std::string& method, const std::string& target, const std::string& body,
               const Headers& headers, const std::string& from, std::chrono::seconds limit) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    const auto answer = exchangeRaw(port, request, limit, from);
    Reply reply{.Status = statusOf(answer.bytes)};
    const auto end = answer.bytes.find("\r\n\r\n");
    reply.Head = answer.bytes.substr(0, end);
    if (end != std::string::npos) reply.Body = answer.bytes.substr(end + 4);
    reply.Json = json::parse(reply.Body).value_or(json::Value{});
    return reply;
}

void Hostile::SetUp() {
    ASSERT_FALSE(server.url().empty());
    acmeKey = server.tenantWithKey("acme");
    betaKey = server.tenantWithKey("beta");
    acme1 = enrol(acmeKey, "acme-pc-1", "ACME-1");
    acme2 = enrol(acmeKey, "acme-pc-2", "ACME-2");
    beta1 = enrol(betaKey, "beta-pc-1", "BETA-1");
    ASSERT_FALSE(acme1.Token.empty() || acme2.Token.empty() || beta1.Token.empty());
    const auto folder = platform::parentDir(server.dataFolder());
    for (const auto& [tenant, id] : {std::pair{"acme", &acmePackage}, std::pair{"beta", &betaPackage}}) {
        const auto file = platform::joinPath(folder, std::string(tenant) + ".exe");
        ASSERT_TRUE(platform::writeFile(file, std::string("MZ driver of ") + tenant));
        *id = cli({"package", "add", file, "--name", std::string(tenant) + " video", "--class", "DISPLAY", "--version",
                   "2", "--type", "exe", "--hwid", "PCI\\VEN_10DE", "--tenant", tenant});
    }
    // New packages reach pilots first: these two reach every package of their tenant.
    cli({"machine", "pilot", "acme-pc-1", "on"});
    cli({"machine", "pilot", "beta-pc-1", "on"});
    acmeJob = cli({"job", "add", "--machine", "acme-pc-1", "--scan"});
    acme2Job = cli({"job", "add", "--machine", "acme-pc-2", "--scan"});
    betaJob = cli({"job", "add", "--machine", "beta-pc-1", "--scan"});
    // Users take their passwords on standard input, which the program run as a child
    // has not: the same command is run in this process, on the same data and database.
    for (const auto& [name, role] : {std::pair{"dana", "admin"}, std::pair{"eli", "technician"}}) {
        std::vector<std::string> args = {"--data", server.dataFolder(), "--db", database.url(), "user", "add", name, "--role", role};
        if (std::string(role) == "technician") args.insert(args.end(), {"--tenant", "acme"});
        std::ostringstream out;
        std::ostringstream err;
        const auto password = []() -> Result<std::string> { return std::string("correct horse battery"); };
        ASSERT_EQ(server::runCommand(args, out, err, server::unixNow, password), 0) << err.str();
        secrets[name] = secretOfUri(cli({"user", "totp", name}));
    }
    dana = signIn("dana", "correct horse battery");
    eli = signIn("eli", "correct horse battery");
}

Agent Hostile::enrol(const std::string& key, const std::string& id, const std::string& hostname) {
    const auto body = json::write({{"enrollKey", key}, {"hostname", hostname}, {"machineId", id}});
    const auto reply = exchange(server.port(), "POST", "/api/enroll.php", body);
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    const auto shown = cliJson({"machine", "show", id});
    return {id, reply.Json.value("token", ""), std::to_string(shown["machine"].value("number", std::int64_t{0}))};
}

Reply Hostile::agent(const Agent& as, const std::string& method, const std::string& target, const std::string& body) {
    Headers headers;
    if (!as.Id.empty()) headers.emplace_back("X-Machine-Id", as.Id);
    if (!as.Token.empty()) headers.emplace_back("X-Machine-Token", as.Token);
    return exchange(server.port(), method, target, body, headers);
}

Reply Hostile::panel(const std::string& cookie, const std::string& csrf, const std::string& method,
                     const std::string& target, const std::string& body) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", "velkor_panel=" + cookie);
    if (!csrf.empty()) headers.emplace_back("X-CSRF-Token", csrf);
    return exchange(server.port(), method, "/panel/" + target, body, headers);
}

Reply Hostile::panel(const PanelUser& as, const std::string& method, const std::string& target, const std::string& body) {
    return panel(as.Cookie, as.Csrf, method, target, body);
}

std::string Hostile::nextCode(const std::string& name, bool spend) {
    auto& last = lastSteps[name];
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (last + 1 > server::unixNow() / 30 + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    // Not before the clock's own step: a code of the step before would be refused
    // if the request reached the server just after the next one began.
    const auto step = std::max(last + 1, server::unixNow() / 30);
    if (spend) last = step;
    return totpCode(secrets[name], step * 30);
}

PanelUser Hostile::signIn(const std::string& name, const std::string& password) {
    const auto reply = panel("", "", "POST", "api/signin",
                             json::write({{"name", name}, {"password", password}, {"code", nextCode(name)}}));
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    const auto cookie = reply.header("Set-Cookie");
    const auto start = cookie.find('=') + 1;
    return {cookie.substr(start, cookie.find(';') - start), reply.Json.value("csrf", "")};
}

std::string Hostile::cli(const std::vector<std::string>& args) { return server.value(args); }

json::Value Hostile::cliJson(std::vector<std::string> args) {
    args.emplace_back("--json");
    auto parsed = json::parse(cli(args));
    EXPECT_TRUE(parsed) << args[0];
    return parsed.value_or(json::Value{});
}

std::string Hostile::world() {
    std::string all;
    for (const std::vector<std::string>& listing :
         {std::vector<std::string>{"machines"}, {"packages"}, {"tenant", "list"}, {"audit", "list", "--limit", "100000"},
          {"machine", "show", "acme-pc-1"}, {"machine", "show", "acme-pc-2"}, {"machine", "show", "beta-pc-1"}}) {
        all += cliJson(listing).dump() + "\n";
    }
    auto keys = panel(dana, "GET", "api/keys").Json;
    keys.erase("now"); // the clock's, not the keys'
    return all + keys.dump();
}

} // namespace velkor::test
