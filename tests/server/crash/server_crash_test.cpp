// The real support server killed with SIGKILL at points spread over its writes,
// on both engines, while clients keep writing: reports of realistic size, job
// statuses and the panel's jobs behind them, enrolments and streamed package
// uploads. After each kill the server starts again on the same data folder and
// database, and everything it answered ok:true is there, whole; nothing is
// half-written; and the first request is answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "server/catalogue/catalogue.h"
#include "server/catalogue/package_store.h"
#include "server/cli/commands.h"
#include "server/fleet/machines.h"
#include "server/jobs/jobs.h"
#include "server/panel/accounts.h"
#include "server/panel/sessions.h"
#include "server/reports/reports.h"
#include "support/kill_points.h"
#include "support/percent_encoding.h"
#include "support/support_server.h"
#include "support/test_database.h"
#include "wire/protocol.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using server::Engine;
using test::percentEncoded;

// Enough kills to land inside every kind of write many times, few enough that an
// engine's run stays near a minute; they fall over the first two seconds of load.
constexpr int kills = 30;
constexpr auto loadSpan = std::chrono::microseconds(2s);
constexpr std::size_t packageBytes = 3 << 20;
const std::string adminPassword = "correct horse battery";

// ---- one request, as the clients send it ----------------------------------------

// What came back: reached is false when no whole answer arrived (the server died
// first, or was not there), which is what a kill looks like to a client.
struct Answer {
    bool reached = false;
    bool refused = false; // nothing listened: the request never reached a server
    int status = 0;
    json::Value body;

    [[nodiscard]] bool ok() const { return reached && status == 200 && body.is_object() && body.value("ok", false); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Answer exchange(const std::string& url, const std::string& method, const Headers& headers,
                std::optional<std::string> body = std::nullopt) {
    std::string received;
    platform::HttpHandlers handlers;
    handlers.onBody = [&](std::string_view piece) {
        received += piece;
        return true;
    };
    auto sent = platform::httpSend(Context::background(),
                                   {.method = method, .url = url, .headers = headers, .body = std::move(body)}, 60s, handlers);
    // The system's own text for a connection nobody took (ECONNREFUSED).
    if (!sent) return {.refused = sent.error().text().find("Connection refused") != std::string::npos};
    if (sent->bodyError) return {};
    auto parsed = json::parse(received);
    if (!parsed) return {};
    return {.reached = true, .status = sent->status, .body = std::move(*parsed)};
}

// ---- what the clients write -----------------------------------------------------

// A report of 60 to 200 rows that differs from round to round in its size and in
// every row's version, so that one report cannot pass for another or for a mix.
Report reportOf(const std::string& host, int round) {
    Report report{.AppVersion = "1.4.0", .Computer = {.Name = host, .Manufacturer = "Dell Inc.", .Model = "OptiPlex 7090",
                                                      .OS = "Windows 11 Pro", .OSVersion = "10.0.22631", .User = "user"},
                  .LastScan = "2026-12-16 10:00:" + std::to_string(10 + round % 50), .Event = "agent"};
    const int rows = 60 + (round * 37) % 141;
    for (int r = 0; r < rows; ++r) {
        const bool update = r % 9 == 0;
        report.Drivers.push_back({.ID = "dev:" + host + "-" + std::to_string(r), .Kind = "device", .TypeLabel = "מתאם רשת",
                                  .Name = "Intel(R) Ethernet Connection (" + std::to_string(r) + ")", .Class = "Net",
                                  .CurVersion = "12." + std::to_string(round) + "." + std::to_string(r),
                                  .NewVersion = update ? "13.0.0." + std::to_string(r) : "", .Source = update ? "wu" : "",
                                  .Tag = update ? "update" : "ok", .Note = "מנהל ההתקן של היצרן"});
        report.Updates += update ? 1 : 0;
    }
    return report;
}

// The bytes of the packages uploaded between one start and its kill: their own
// per kill, so that a package row cannot borrow a file an earlier run left whole.
std::string packageOf(int kill) {
    std::string bytes = "package of kill " + std::to_string(kill) + "\n";
    for (std::uint32_t i = 0; bytes.size() < packageBytes; ++i) bytes += std::to_string(i * 2654435761u + kill) + ",";
    bytes.resize(packageBytes);
    return bytes;
}

struct Agent {
    std::string MachineID;
    std::string Token;
    std::int64_t Number = 0;

    [[nodiscard]] Headers headers() const {
        return {{"X-Machine-Id", MachineID}, {"X-Machine-Token", Token}, {"Content-Type", "application/json"}};
    }
};

struct PanelUser {
    std::string Cookie;
    std::string Csrf;

    [[nodiscard]] Headers headers(const std::string& contentType) const {
        return {{"Cookie", "velkor_panel=" + Cookie}, {"X-CSRF-Token", Csrf}, {"Content-Type", contentType}};
    }
};

// ---- what the server answered ok:true, and what was on its way at the kill --------

// A job's statuses in the order they come; the server keeps the furthest.
int rankOf(const std::string& status) {
    static const std::vector<std::string> order = {"queued", "delivered", "running", "done"};
    return static_cast<int>(std::ranges::find(order, status) - order.begin());
}

struct Acknowledged {
    std::mutex lock;
    std::map<std::string, int> reportRound;          // machine ID: its last report answered ok
    std::map<std::string, std::set<int>> reportsCutShort; // unanswered at a kill: each may have been kept
    std::map<std::int64_t, std::string> jobStatus;   // job: the furthest status answered ok
    std::map<std::int64_t, std::string> jobLog;      // job: the log of its "done"
    std::vector<Agent> enrolled;                     // machines enrolled, with their tokens
    std::map<std::int64_t, std::string> packages;    // package id: its digest
    std::map<std::string, int> midWrite;             // kind: its requests that a kill cut short

    void cutShort(const std::string& kind) {
        std::lock_guard hold(lock);
        ++midWrite[kind];
    }
};

// One kind of writing, looped until a request goes unanswered (the kill) or the load
// stops; a request answered but refused is a fault of the server.
class Writers {
public:
    Writers(std::string url, std::vector<Agent> reporters, Agent worker, PanelUser admin, std::string enrolKey,
            Acknowledged& acked)
        : url_(std::move(url)), reporters_(std::move(reporters)), worker_(std::move(worker)), admin_(std::move(admin)),
          enrolKey_(std::move(enrolKey)), acked_(acked) {}

    void run(std::stop_token stop, int kill) {
        std::vector<std::jthread> threads;
        for (const auto& agent : reporters_) threads.emplace_back([this, stop, &agent] { reports(stop, agent); });
        threads.emplace_back([this, stop] { jobs(stop); });
        threads.emplace_back([this, stop, kill] { enrolments(stop, kill); });
        threads.emplace_back([this, stop, kill] { uploads(stop, kill); });
    }

private:
    // False once the request went unanswered: the writer stops. A request the kill
    // cut short counts; one sent after it, to nobody, does not.
    bool answered(const Answer& answer, const std::string& kind) {
        if (!answer.reached) {
            if (!answer.refused) acked_.cutShort(kind);
            return false;
        }
        EXPECT_TRUE(answer.ok()) << kind << ": answered " << answer.status << " " << answer.body.dump();
        return answer.ok();
    }

    void reports(const std::stop_token& stop, const Agent& agent) {
        int round = 0;
        {
            std::lock_guard hold(acked_.lock);
            if (auto last = acked_.reportRound.find(agent.MachineID); last != acked_.reportRound.end()) round = last->second;
            if (auto cut = acked_.reportsCutShort.find(agent.MachineID); cut != acked_.reportsCutShort.end()) {
                round = std::max(round, *cut->second.rbegin());
            }
        }
        while (!stop.stop_requested()) {
            ++round;
            const auto answer = exchange(url_ + "/api/report.php", "POST", agent.headers(),
                                         json::marshal(reportOf(agent.MachineID, round)));
            {
                std::lock_guard hold(acked_.lock);
                if (answer.ok()) acked_.reportRound[agent.MachineID] = round;
                if (!answer.reached && !answer.refused) acked_.reportsCutShort[agent.MachineID].insert(round);
            }
            if (!answered(answer, "report")) return;
        }
    }

    void noteStatus(std::int64_t job, const std::string& status) {
        std::lock_guard hold(acked_.lock);
        auto& furthest = acked_.jobStatus[job];
        if (rankOf(status) > rankOf(furthest) || furthest.empty()) furthest = status;
    }

    // One round of the support team's and the agent's work on jobs: a job queued
    // from the panel, handed to the agent, and its statuses posted.
    bool jobRound(int& done) {
        const auto queued = exchange(url_ + "/panel/api/jobs", "POST", admin_.headers("application/json"),
                                     json::write(json::Value{{"machine", worker_.Number}, {"type", "scan"}}));
        if (!answered(queued, "panel job")) return false;
        noteStatus(queued.body.at("job").get<std::int64_t>(), "queued");
        const auto handed = exchange(url_ + "/api/jobs.php", "GET", worker_.headers());
        if (!answered(handed, "jobs")) return false;
        for (const auto& job : handed.body.at("jobs")) noteStatus(job["id"].get<std::int64_t>(), "delivered");
        for (const auto& job : handed.body.at("jobs")) {
            const auto id = job["id"].get<std::int64_t>();
            const std::string log = "הסריקה הושלמה ודווחה לשרת (" + std::to_string(++done) + ")";
            for (const auto& [status, text] : {std::pair{"running", std::string()}, std::pair{"done", log}}) {
                const auto posted = exchange(url_ + "/api/jobs.php", "POST", worker_.headers(),
                                             json::marshal(JobResultRequest{.id = id, .log = text, .status = status}));
                if (!answered(posted, "job status")) return false;
                noteStatus(id, status);
            }
            std::lock_guard hold(acked_.lock);
            acked_.jobLog[id] = log;
        }
        return true;
    }

    void jobs(const std::stop_token& stop) {
        int done = 0;
        while (!stop.stop_requested() && jobRound(done)) {
        }
    }

    void enrolments(const std::stop_token& stop, int kill) {
        for (int n = 0; !stop.stop_requested(); ++n) {
            const std::string id = "crash-" + std::to_string(kill) + "-" + std::to_string(n);
            const auto answer = exchange(url_ + "/api/enroll.php", "POST", {{"Content-Type", "application/json"}},
                                         json::marshal(EnrollRequest{.enrollKey = enrolKey_, .hostname = "PC-" + id, .machineId = id}));
            if (!answered(answer, "enrolment")) return;
            std::lock_guard hold(acked_.lock);
            acked_.enrolled.push_back({.MachineID = id, .Token = answer.body.at("token").get<std::string>()});
        }
    }

    void uploads(const std::stop_token& stop, int kill) {
        const auto bytes = packageOf(kill);
        for (int n = 0; !stop.stop_requested(); ++n) {
            const json::Value meta{{"name", "Crash " + std::to_string(kill)}, {"class", "Net"},
                                   {"version", "1." + std::to_string(n)}, {"type", "zip"},
                                   {"hwids", json::Value::array({"PCI\\VEN_8086&DEV_15F3"})}};
            const auto answer = exchange(url_ + "/panel/api/packages/upload?meta=" + percentEncoded(json::write(meta)),
                                         "POST", admin_.headers("application/octet-stream"), bytes);
            if (!answered(answer, "upload")) return;
            std::lock_guard hold(acked_.lock);
            const auto& package = answer.body.at("package");
            acked_.packages[package.at("id").get<std::int64_t>()] = package.at("sha256").get<std::string>();
        }
    }

    std::string url_;
    std::vector<Agent> reporters_;
    Agent worker_;
    PanelUser admin_;
    std::string enrolKey_;
    Acknowledged& acked_;
};

// ---- the server, killed and started again ---------------------------------------

class ServerKilled : public testing::TestWithParam<Engine> {
protected:
    test::TestDatabase db{GetParam()};
    // The writers report as fast as the server answers, far past a real agent's
    // hourly allowance: the allowance is not what is under test here.
    test::SupportServer server{{"--reports-per-hour", "1000000000"}, db.url()};
    const std::string url = server.url();
    Acknowledged acked;
    std::set<std::string> wholeFiles; // digests whose file was read back whole

    // A command of the server, in process, on its data folder and database.
    std::string command(std::vector<std::string> args) {
        args.insert(args.end(), {"--data", server.dataFolder(), "--db", db.url()});
        std::ostringstream out;
        std::ostringstream errors;
        const int code = server::runCommand(args, out, errors, server::unixNow,
                                            []() -> Result<std::string> { return adminPassword; });
        EXPECT_EQ(code, 0) << errors.str();
        auto text = out.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::unique_ptr<server::Database> database() {
        auto opened = server::openDatabase(db.url());
        if (!opened) {
            ADD_FAILURE() << opened.error().text();
            return nullptr;
        }
        return std::move(*opened);
    }

    Agent enrolled(const std::string& key, const std::string& machineID) {
        const auto answer = exchange(url + "/api/enroll.php", "POST", {{"Content-Type", "application/json"}},
                                     json::marshal(EnrollRequest{.enrollKey = key, .hostname = machineID, .machineId = machineID}));
        EXPECT_TRUE(answer.ok()) << answer.body.dump();
        Agent agent{.MachineID = machineID, .Token = answer.body.value("token", "")};
        auto opened = database();
        if (!opened) return agent;
        EXPECT_TRUE(opened->read([&](server::Session& session) -> Result<void> {
            auto machine = server::findMachine(session, machineID);
            if (!machine) return fail(machine.error());
            agent.Number = machine->Number;
            return {};
        }));
        return agent;
    }

    // An admin signed in as the page signs in: a session and its CSRF token.
    PanelUser signedIn() {
        (void)command({"user", "add", "dana", "--role", "admin"});
        auto opened = database();
        if (!opened) return {};
        const auto now = server::unixNow();
        server::HashGate gate;
        auto user = server::signIn(*opened, gate, {.Name = "dana", .Password = adminPassword, .Address = "127.0.0.1"}, now,
                                   [](server::Session&, const server::User&) -> Result<bool> { return true; });
        EXPECT_TRUE(user) << user.error().text();
        if (!user) return {};
        PanelUser admin;
        EXPECT_TRUE(opened->write([&](server::Session& session) -> Result<void> {
            auto started = server::startSession(session, *user, "127.0.0.1", now);
            if (!started) return fail(started.error());
            admin = {.Cookie = started->Token, .Csrf = started->Csrf};
            return {};
        }));
        return admin;
    }

    [[nodiscard]] std::vector<std::string> temporariesInStore() const {
        std::vector<std::string> found;
        const auto folder = platform::joinPath(server.dataFolder(), "packages");
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("incoming-")) found.push_back(name);
        }
        return found;
    }
};

// ---- what must hold after each kill ----------------------------------------------

// The machine's rows are one report whole: its last one answered ok, or one sent
// after it that a kill cut short (this kill or an earlier one), which the server
// may have committed without answering.
void expectReportWhole(server::Session& session, const Agent& agent, const Acknowledged& acked, int kill) {
    auto machine = server::findMachine(session, agent.MachineID);
    ASSERT_TRUE(machine) << machine.error().text();
    auto rows = server::driverRowsOf(session, machine->Number);
    ASSERT_TRUE(rows) << rows.error().text();
    const auto last = acked.reportRound.find(agent.MachineID);
    const auto cut = acked.reportsCutShort.find(agent.MachineID);
    const int answeredRound = last == acked.reportRound.end() ? 0 : last->second;
    std::vector<std::string> forms{answeredRound == 0 ? json::marshal(std::vector<Driver>{})
                                                      : json::marshal(reportOf(agent.MachineID, answeredRound).Drivers)};
    if (cut != acked.reportsCutShort.end()) {
        for (const int round : cut->second) {
            if (round > answeredRound) forms.push_back(json::marshal(reportOf(agent.MachineID, round).Drivers));
        }
    }
    EXPECT_TRUE(std::ranges::find(forms, json::marshal(*rows)) != forms.end())
        << "kill " << kill << ": " << agent.MachineID << " holds " << rows->size() << " rows, neither report "
        << answeredRound << " nor one cut short after it";
}

void expectJobsKept(server::Session& session, const Agent& worker, const Acknowledged& acked, int kill) {
    auto jobs = server::jobsOf(session, worker.Number);
    ASSERT_TRUE(jobs) << jobs.error().text();
    std::map<std::int64_t, server::JobRecord> found;
    for (auto& job : *jobs) found[job.ID] = std::move(job);
    for (const auto& [id, status] : acked.jobStatus) {
        ASSERT_TRUE(found.contains(id)) << "kill " << kill << ": job " << id << " answered ok is gone";
        EXPECT_GE(rankOf(found[id].Status), rankOf(status))
            << "kill " << kill << ": job " << id << " is " << found[id].Status << ", answered " << status;
        if (status == "done") {
            EXPECT_EQ(found[id].Log, acked.jobLog.at(id)) << "kill " << kill << ": job " << id;
        }
    }
}

void expectTokensValid(server::Session& session, const Acknowledged& acked, int kill) {
    for (const auto& agent : acked.enrolled) {
        auto machine = server::authenticate(session, agent.MachineID, agent.Token);
        EXPECT_TRUE(machine) << "kill " << kill << ": " << agent.MachineID << ": " << machine.error().text();
    }
}

// Every package listed has its file whole in the store, and every upload answered
// ok is listed with the digest it was answered with.
void expectPackagesWhole(server::Session& session, const server::PackageStore& store, const Acknowledged& acked,
                         std::set<std::string>& wholeFiles, int kill) {
    auto listed = server::listPackages(session);
    ASSERT_TRUE(listed) << listed.error().text();
    std::map<std::int64_t, std::string> digests;
    for (const auto& listing : *listed) {
        const auto& package = listing.Package;
        digests[package.ID] = package.SHA256;
        if (wholeFiles.contains(package.SHA256)) continue;
        const auto bytes = platform::readFile(store.pathOf(package.SHA256));
        ASSERT_TRUE(bytes) << "kill " << kill << ": package " << package.ID << " has no file";
        EXPECT_EQ(static_cast<std::int64_t>(bytes->size()), package.Size) << "kill " << kill << ": package " << package.ID;
        EXPECT_EQ(platform::toHex(platform::sha256(*bytes)), package.SHA256) << "kill " << kill << ": package " << package.ID;
        wholeFiles.insert(package.SHA256);
    }
    for (const auto& [id, digest] : acked.packages) {
        EXPECT_EQ(digests[id], digest) << "kill " << kill << ": package " << id << " answered ok is not listed";
    }
}

std::string integrityOf(server::Database& database) {
    std::string verdict;
    auto checked = database.read([&](server::Session& session) -> Result<void> {
        auto rows = session.query("PRAGMA integrity_check", {});
        if (!rows) return fail(rows.error());
        for (const auto& row : *rows) verdict += row.text(0);
        return {};
    });
    return checked ? verdict : checked.error().text();
}

TEST_P(ServerKilled, EverythingAnsweredOkSurvivesAndNothingIsHalfWritten) {
    (void)command({"tenant", "add", "acme"});
    const auto key = command({"key", "create", "--tenant", "acme"});
    const std::vector<Agent> reporters{enrolled(key, "report-pc-1"), enrolled(key, "report-pc-2")};
    const Agent worker = enrolled(key, "job-pc-1");
    const PanelUser admin = signedIn();
    ASSERT_FALSE(HasFailure());
    server.kill();
    const server::PackageStore store(platform::joinPath(server.dataFolder(), "packages"));
    Writers writers(url, reporters, worker, admin, key, acked);
    const test::KillPoints points{.kills = kills, .span = loadSpan, .isReady = [&] { return server.listening(); },
                                  .load = [&](std::stop_token stop, int kill) { writers.run(stop, kill); }};
    test::killAtPoints(server.serveSpec(), "", points, [&](int kill) {
        server.start();
        ASSERT_FALSE(server.url().empty()) << "kill " << kill << ": the server did not start again";
        // The first request after the start is answered: no recovery keeps it waiting.
        EXPECT_TRUE(exchange(url + "/api/jobs.php", "GET", reporters[0].headers()).ok()) << "kill " << kill;
        EXPECT_EQ(temporariesInStore(), std::vector<std::string>{}) << "kill " << kill << ": a dead upload's file stays";
        auto opened = database();
        ASSERT_TRUE(opened);
        if (GetParam() == Engine::sqlite) {
            EXPECT_EQ(integrityOf(*opened), "ok") << "kill " << kill;
        }
        std::lock_guard hold(acked.lock);
        ASSERT_TRUE(opened->read([&](server::Session& session) -> Result<void> {
            for (const auto& agent : reporters) expectReportWhole(session, agent, acked, kill);
            expectJobsKept(session, worker, acked, kill);
            expectTokensValid(session, acked, kill);
            expectPackagesWhole(session, store, acked, wholeFiles, kill);
            return {};
        }));
        opened.reset();
        server.kill();
    });
    for (const auto* kind : {"report", "job status", "enrolment", "upload"}) {
        EXPECT_GT(acked.midWrite[kind], 0) << "no kill landed inside a request of kind " << kind;
        RecordProperty(std::string("killsMid ") + kind, acked.midWrite[kind]);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerKilled, testing::Values(Engine::sqlite, Engine::postgres),
                         [](const auto& info) { return test::engineName(info.param); });

}  // namespace
}  // namespace velkor
