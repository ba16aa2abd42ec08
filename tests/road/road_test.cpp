// A customer's day on one Windows machine, with the real executables under Wine:
// the setup, personalised with the packaging tool, installs quietly; the agent
// task's first run enrols with the support server, scans, reports and carries out
// the installation the server queued from its catalogue; the person opens the
// interface and installs through its page; then uninstalls, answering both boxes
// with the keyboard, and nothing of the product is left.
//
// Run only by road.sh: the prefix is the road's own, so its C:\Program Files and
// C:\ProgramData are the machine's; the boxes are answered by answer_boxes.sh on a
// virtual display, and the browser, a host program, walks the page when asked.
// The Windows tools are fakes first on PATH; the support server is the fake one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "app/agent/scripted_machine.h"
#include "app/install/install_lock.h"
#include "app/remote/operations.h"
#include "app/scan/last_scan.h"
#include "app/ui/workflow.h"
#include "base/context.h"
#include "base/json.h"
#include "common/config.h"
#include "common/datadir.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "setup/machine.h"
#include "support/boxes.h"
#include "support/children.h"
#include "support/fake_tools.h"
#include "support/server_program.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::ReceivedRequest;

const std::string enrollKey = "0123456789abcdef0123456789abcdef";
const std::string machineGuid = "4c4c4544-0042-3510-8052-b4c04f4e3732";
const std::string packageBytes = "MZ the network adapter's silent installer";
constexpr std::int64_t installJob = 21;

std::string digestOf(const std::string& bytes) {
    platform::Sha256 hash;
    hash.update(bytes);
    return platform::toHex(hash.finish());
}

// The wired adapter's package (the scripted machine's 502), with the digest of
// the file the server serves, so that the download passes its check.
std::string catalogueJson() {
    const std::vector<CatalogPkg> packages = {{.ID = 502, .Name = "Intel Ethernet", .Class = "Net", .Version = "1.1.0",
                                               .Type = "exe", .Args = "/quiet", .SHA256 = digestOf(packageBytes),
                                               .HWIDs = {R"(PCI\VEN_8086&DEV_15F3)"}}};
    return json::marshal(packages);
}

json::Value bodyOf(const ReceivedRequest& request) {
    auto body = json::parse(request.body);
    EXPECT_TRUE(body) << request;
    return body.value_or(json::Value{});
}

class Road : public testing::Test {
protected:
    test::TempDir root;
    test::ScopedEnv tmp{"TMP", root.file("Temp").c_str()};
    test::ScopedEnv demo{"VELKOR_DEMO", nullptr};
    test::FakeTools tools;
    test::ServerProgram server{{.jobs = R"([{"id":)" + std::to_string(installJob) + R"(,"type":"install","refs":[")" +
                                        test::netID + R"("]}])",
                                .catalogue = catalogueJson(),
                                .packages = json::marshal(std::map<std::string, std::string>{{"502", packageBytes}})}};
    std::string bin = test::dirName(test::selfPath());
    std::string appDir = R"(C:\Program Files\Velkor Drivers)";
    std::string exe = appDir + R"(\VelkorDrivers.exe)";
    std::string data = dataDirFor(platform::getEnv("ProgramData").value_or(""));
    std::vector<std::string> shortcuts = {platform::getEnv("PUBLIC").value_or("") + R"(\Desktop\ולקור דרייברים.lnk)",
                                          platform::getEnv("ProgramData").value_or("") +
                                              R"(\Microsoft\Windows\Start Menu\Programs\ולקור דרייברים.lnk)"};

    void SetUp() override {
        ASSERT_FALSE(test::boxAnswers().empty()) << "run through road.sh, which answers the boxes";
        ASSERT_FALSE(server.url().empty());
        for (const char* tool : {"taskkill", "icacls", "schtasks", "reg"}) tools.install(tool);
        tools.installFile("powershell.exe");
        ASSERT_TRUE(platform::createDirectories(root.file("Temp")));
    }

    // Five minutes for any program: a hang fails its step, with the step's own
    // message, instead of running the whole test out of time.
    static std::int64_t run(const std::string& program, std::vector<std::string> args) {
        ScopedContext limit(Context::background(), 300s);
        auto exit = platform::runChild(limit, platform::ChildSpec{.program = program, .args = std::move(args)});
        EXPECT_TRUE(exit) << exit.error().text();
        return exit ? exit->exitCode : -1;
    }

    void clearCalls() const { ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), "")); }

    [[nodiscard]] std::string packagePath() const {
        return platform::joinPath(platform::joinPath(data, "pkgs"), "pkg502_" + digestOf(packageBytes).substr(0, 12) + ".exe");
    }

    void install();
    void runAgentTask();
    void walkThePage();
    void uninstall();
};

// The release setup, copied and personalised as for a customer, run quietly.
void Road::install() {
    ASSERT_FALSE(test::pathExists(exe)) << "the machine starts without the product";
    ASSERT_FALSE(test::pathExists(data));
    const auto setup = root.file("VelkorDrivers-Setup.exe");
    test::copyFile(platform::joinPath(bin, "VelkorDrivers-Setup.exe"), setup);
    ASSERT_EQ(run(platform::joinPath(bin, "append-trailer.exe"), {setup, "--server-url", server.url(), "--enroll-key", enrollKey}), 0);
    ASSERT_EQ(run(setup, {"/S"}), 0);

    const auto payload = platform::readFile(platform::joinPath(bin, "VelkorDrivers.exe"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(platform::readFile(exe).value_or(""), *payload) << "the installed program is the payload";
    EXPECT_EQ(platform::readFile(configPath()).value_or("<missing>"), "{\n"
                                                                    "  \"enrollKey\": \"" + enrollKey + "\",\n"
                                                                    "  \"machineToken\": \"\",\n"
                                                                    "  \"serverUrl\": \"" + server.url() + "\"\n"
                                                                    "}");
    const auto script = platform::joinPath(root.file("Temp"), "VelkorDriversSetup.ps1");
    EXPECT_EQ(tools.calls(), test::installCalls({.data = data, .script = script, .exe = exe}, payload->size() / 1024, true))
        << "the data folder protected, the shortcuts and the entry registered, the agent task created and started";
    EXPECT_FALSE(test::pathExists(script));

    // What the registration script makes, since PowerShell is a fake here.
    for (const auto& shortcut : shortcuts) {
        ASSERT_TRUE(platform::createDirectories(test::dirName(shortcut)));
        ASSERT_TRUE(platform::writeFile(shortcut, "shortcut"));
    }
}

// The task's run: enrolment (the machine's identifier from the registry), the
// queued job, a scan through the scripts, the report, and the job carried out
// with the catalogue's package, downloaded and checked.
void Road::runAgentTask() {
    clearCalls();
    test::ScopedEnv guid("FAKE_REG_OUTPUT", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                                            "    MachineGuid    REG_SZ    4C4C4544-0042-3510-8052-B4C04F4E3732\r\n");
    test::ScopedEnv inventory("FAKE_POWERSHELL_SCAN_DEVICES_OUTPUT", test::inventoryJson().c_str());
    test::ScopedEnv search("FAKE_POWERSHELL_SCAN_WU_OUTPUT", test::searchJson().c_str());
    test::ScopedEnv restore("FAKE_POWERSHELL_RESTORE_OUTPUT", R"({"ok":true})");
    test::ScopedEnv installed("FAKE_POWERSHELL_INSTALL_PKG_OUTPUT", R"({"ok":true,"reboot":true})");
    ASSERT_EQ(run(exe, {"--agent"}), 0);

    EXPECT_EQ(platform::readFile(platform::joinPath(data, "agent.log")).value_or(""), "") << "nothing went wrong";
    EXPECT_EQ(tools.toolsRun(), (std::vector<std::string>{"reg", "scan_devices.ps1", "scan_wu.ps1", "restore.ps1",
                                                          "install_pkg.ps1 -Path " + packagePath() + " -Type exe -ArgumentsBase64 L3F1aWV0"}));
    EXPECT_EQ(platform::readFile(packagePath()).value_or(""), packageBytes);
    EXPECT_FALSE(platform::fileSize(installLockPath())) << "released";

    const auto config = loadConfig();
    EXPECT_EQ(config.MachineID, machineGuid);
    EXPECT_EQ(config.MachineToken, "token-1");
    EXPECT_EQ(config.EnrollKey, enrollKey);

    const auto saved = loadLastScan();
    ASSERT_TRUE(saved) << "last_scan.json";
    EXPECT_EQ(saved->Computer.Name, "FRESH-PC");
    std::map<std::string, std::string> statuses;
    for (const auto& driver : saved->Drivers) statuses[driver.ID] = driver.Status;
    EXPECT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[test::netID], "done");
    EXPECT_EQ(statuses[test::gpuID], "") << "not asked for";
    auto scanned = *saved; // as the run's first report saw it
    for (auto& driver : scanned.Drivers) driver.Status.clear();

    const auto got = server.received();
    ASSERT_EQ(got.size(), 8u);
    const auto enrolment = R"json({"enrollKey":"(set)","hostname":)json" + json::marshal(platform::hostName()) +
                           R"(,"machineId":")" + machineGuid + "\"}";
    EXPECT_EQ(got[0], (ReceivedRequest{"POST /api/enroll.php", enrolment})) << "the setup's key, the registry's identifier";
    EXPECT_EQ(got[1], (ReceivedRequest{"GET /api/jobs.php", ""}));
    EXPECT_EQ(got[2].call, "POST /api/catalog.php");
    const auto hwids = bodyOf(got[2])["hwids"];
    EXPECT_NE(std::find(hwids.begin(), hwids.end(), json::Value(R"(PCI\VEN_8086&DEV_15F3)")), hwids.end()) << got[2];
    EXPECT_EQ(got[3], (ReceivedRequest{"POST /api/report.php", json::marshal(buildReport(&scanned, false, "agent"))}));
    EXPECT_EQ(got[4], test::jobResult(installJob, "running"));
    EXPECT_EQ(got[5], (ReceivedRequest{"GET /api/package.php?id=502", ""}));
    const auto installLog = test::jobLog({"נקודת שחזור נוצרה", "✓ Intel Ethernet I225-V → 1.1.0",
                                          "נדרשת הפעלה מחדש להשלמת ההתקנה"});
    EXPECT_EQ(got[6], test::jobResult(installJob, "done", installLog));
    EXPECT_EQ(got[7], (ReceivedRequest{"POST /api/report.php", json::marshal(buildReport(&*saved, true, "job"))}));
}

// The person's walk through the installed copy's page, in demo mode, made by
// road.sh on the host; the interface reports its scan and its installation to
// the server the setup configured.
void Road::walkThePage() {
    const auto walk = platform::getEnv("VELKOR_PAGE_WALK").value_or("");
    ASSERT_FALSE(walk.empty()) << "run through road.sh, which walks the page";
    const auto before = server.received().size();
    ASSERT_TRUE(platform::writeFile(platform::joinPath(walk, "asked"), exe));
    const auto exitFile = platform::joinPath(walk, "exit");
    for (auto waited = 0s; waited < 600s && !test::pathExists(exitFile); waited += 1s) std::this_thread::sleep_for(1s);
    ASSERT_EQ(platform::readFile(exitFile).value_or("<no answer>"), "0\n") << "the walk's own output says what failed";

    EXPECT_EQ(loadConfig().TermsVersion, termsVersion);
    const auto saved = loadLastScan();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Computer.Name, "DEMO-PC");
    EXPECT_EQ(std::ranges::count_if(saved->Drivers, [](const Driver& d) { return d.Status == "done"; }), 4)
        << "the four updates left ticked";
    const auto log = platform::readFile(platform::joinPath(data, "app.log")).value_or("");
    EXPECT_NE(log.find("demo: reboot requested\n"), std::string::npos) << log;

    // The reports go out in the background; the walk outlasts them by seconds, and
    // the server's log may still be catching up.
    auto got = server.received();
    for (auto waited = 0s; got.size() < before + 2 && waited < 30s; waited += 1s) {
        std::this_thread::sleep_for(1s);
        got = server.received();
    }
    std::vector<std::string> reports;
    for (auto r = got.begin() + static_cast<std::ptrdiff_t>(before); r != got.end(); ++r) {
        ASSERT_EQ(r->call, "POST /api/report.php") << "only reports, with the token from the agent's enrolment";
        auto body = bodyOf(*r);
        EXPECT_EQ(body["computer"]["name"], "DEMO-PC");
        reports.push_back(body["event"].get<std::string>() + (body["rebootRequired"] == true ? " restart" : ""));
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"scan", "install restart"}));
}

// "Apps & features" runs the uninstall; the person answers Yes, then OK.
void Road::uninstall() {
    clearCalls();
    test::answerNextBox("y", "road-uninstall-question");
    test::answerNextBox("Return", "road-uninstall-done");
    EXPECT_EQ(run(exe, {"--uninstall"}), 0);
    EXPECT_EQ(tools.calls(), (test::Calls{
                                 {"schtasks", "/Delete", "/F", "/TN", "VelkorDrivers Agent"},
                                 {"reg", "delete", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VelkorDrivers)", "/f"},
                             }));
    for (const auto& shortcut : shortcuts) EXPECT_FALSE(test::pathExists(shortcut)) << shortcut;
    EXPECT_FALSE(test::pathExists(data)) << "settings, logs, scripts, packages and the last scan";
    EXPECT_TRUE(test::goneWithin(appDir, 60s)) << "removed by the detached cmd.exe after the program ended";
}

TEST_F(Road, ACustomersDayFromSetupToUninstall) {
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(runAgentTask());
    ASSERT_NO_FATAL_FAILURE(walkThePage());
    uninstall();
}

} // namespace
} // namespace velkor
