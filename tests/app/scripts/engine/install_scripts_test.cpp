// install_wu.ps1 through installOne, and install_pkg.ps1 with the arguments
// installOne gives it, on the real engine.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/install/driver_install.h"
#include "app/scripts/engine/package_script.h"
#include "app/scripts/engine/script_machine.h"
#include "app/scripts/ps_result.h"
#include "app/scripts/run_ps.h"
#include "common/run.h"
#include "platform/fs.h"

namespace velkor {
namespace {

using test::Calls;

constexpr const char* updateID = "0b8b2a9e-4a57-4b5e-9c1e-2f7f8d6f0a11";

std::string oneUpdate(bool eulaAccepted) {
    return std::string(R"({"Title": "Intel - Net - 12.19.2.45", "UpdateID": ")") + updateID +
           R"(", "EulaAccepted": )" + (eulaAccepted ? "true" : "false") + "}";
}

Calls searchFor(const std::string& id) {
    return {{"New-Object", "-ComObject", "Microsoft.Update.Session"},
            {"IUpdateSession.ClientApplicationID", "Velkor Drivers"},
            {"IUpdateSession.CreateUpdateSearcher"},
            {"IUpdateSearcher.ServerSelection", "2"},
            {"IUpdateSearcher.Online", "True"},
            {"IUpdateSearcher.Search", "UpdateID='" + id + "'"}};
}

Calls plus(Calls calls, const Calls& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const Calls collect = {{"New-Object", "-ComObject", "Microsoft.Update.UpdateColl"},
                       {"IUpdateCollection.Add", updateID}};
const Calls download = {{"IUpdateSession.CreateUpdateDownloader"},
                        {"IUpdateDownloader.Updates", updateID},
                        {"IUpdateDownloader.Download"}};
const Calls installCalls = {{"IUpdateSession.CreateUpdateInstaller"},
                            {"IUpdateInstaller.Updates", updateID},
                            {"IUpdateInstaller.Install"}};

using InstallScripts = test::ScriptMachine;

TEST_F(InstallScripts, WindowsUpdateInstallationOnEveryPathTheProductTellsApart) {
    const Calls whole = plus(plus(plus(searchFor(updateID), collect), download), installCalls);
    const struct {
        const char* name;
        std::string id;
        std::string wu;
        bool restart;
        const char* error; // nullptr: success
        Calls calls;
    } cases[] = {
        {"installed", updateID, R"({"updates": [)" + oneUpdate(true) + "]}", false, nullptr, whole},
        {"installed, restart needed", updateID, R"({"updates": [)" + oneUpdate(true) + R"(], "rebootRequired": true})",
         true, nullptr, whole},
        {"installed with errors", updateID, R"({"updates": [)" + oneUpdate(true) + R"(], "installResultCode": 3})",
         false, nullptr, whole},
        {"licence accepted first", updateID, R"({"updates": [)" + oneUpdate(false) + "]}", false, nullptr,
         plus(plus(plus(plus(searchFor(updateID), {{"IUpdate.AcceptEula", updateID}}), collect), download), installCalls)},
        {"not offered", updateID, R"({"updates": []})", false, "Update not found on Windows Update", searchFor(updateID)},
        {"download failed", updateID, R"({"updates": [)" + oneUpdate(true) + R"(], "downloadResultCode": 4})", false,
         "Download failed (code 4)", plus(plus(searchFor(updateID), collect), download)},
        {"installation failed, restart still reported", updateID,
         R"({"updates": [)" + oneUpdate(true) +
             R"(], "installResultCode": 4, "installHResult": -2145124318, "rebootRequired": true})",
         true, "Install failed (code 4, 0x80240022)", whole},
        {"installer threw", updateID,
         R"({"updates": [)" + oneUpdate(true) + R"(], "installError": {"message": "Exception from HRESULT: 0x80240016"}})",
         false, "Exception calling \"Install\" with \"0\" argument(s): \"Exception from HRESULT: 0x80240016\"", whole},
        {"no GUID: nothing asked", "x' or IsInstalled=1 or UpdateID='", "{}", false, "Invalid update id", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIns.clearCalls();
        standIns.scenario(R"({"wu": )" + c.wu + "}");
        const auto outcome = installOne(Context::background(), nullptr, Driver{.ID = "wu:1", .Source = "wu", .Ref = c.id});
        EXPECT_EQ(outcome.restart, c.restart);
        if (c.error == nullptr) {
            EXPECT_TRUE(outcome.result) << outcome.result.error().text();
        } else {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error().text(), c.error);
        }
        EXPECT_EQ(standIns.calls(), c.calls);
    }
}

// The binder must never see the installer's arguments: on the real engine,
// "-d", "-p", "-v" or "-Verbose" given as they are stop the script before it
// runs. What reaches ProcessStartInfo.Arguments is split by Windows' rules into
// the installer's argv, here by .NET's own reading of them.
TEST_F(PackageScript, InstallerGetsItsArgumentTextExactly) {
    const struct {
        const char* args;
        std::vector<std::string> argv;
    } cases[] = {
        {"", {}},
        {"/S", {"/S"}},
        {"-s", {"-s"}},
        {"--silent", {"--silent"}},
        {"-s -norestart", {"-s", "-norestart"}},
        {"-d", {"-d"}},
        {"-p", {"-p"}},
        {"-Verbose", {"-Verbose"}},
        {"-Path", {"-Path"}},
        {"/v\"/qn REBOOT=R\"", {"/v/qn REBOOT=R"}},
        {"/D=\"C:\\Program Files\\Vendor\" /quiet", {"/D=C:\\Program Files\\Vendor", "/quiet"}},
        {"say \"two  spaces\" 'single'", {"say", "two  spaces", "'single'"}},
        {"התקנה שקטה", {"התקנה", "שקטה"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::remove(platform::joinPath(tools.path(), "calls.log").c_str());
        auto answer = install(installer, CatalogPkg{.Type = "exe", .Args = c.args});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_TRUE(answer->OK) << answer->Error;
        EXPECT_EQ(callsOf("vendor_setup"), Calls{c.argv});
        EXPECT_EQ(standIns.calls(), (Calls{{"Get-AuthenticodeSignature", "-FilePath", installer}}));
        standIns.clearCalls();
    }
}

// A Linux process's exit code keeps only eight bits, so an installer's 1641 and
// 3010 (success, restart needed) cannot be produced here.
TEST_F(PackageScript, InstallerExitCodesAndSignature) {
    const struct {
        const char* exitCode;
        const char* signature;
        bool ok;
        bool reboot;
        const char* error;
        bool ran;
    } cases[] = {
        {"0", "Valid", true, false, "", true},
        {"2", "Valid", false, false, "Installer exit code 2", true},
        {"0", "NotSigned", false, false, "Installer signature is not valid (NotSigned)", false},
        {"0", "HashMismatch", false, false, "Installer signature is not valid (HashMismatch)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exitCode) + " " + c.signature);
        std::remove(platform::joinPath(tools.path(), "calls.log").c_str());
        test::ScopedEnv code("FAKE_VENDOR_SETUP_EXIT", c.exitCode);
        standIns.scenario(std::string(R"({"signature": ")") + c.signature + "\"}");
        auto answer = install(installer, CatalogPkg{.Type = "EXE", .Args = "/S"});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->OK, c.ok);
        EXPECT_EQ(answer->Reboot, c.reboot);
        EXPECT_EQ(answer->Error, c.error);
        EXPECT_EQ(callsOf("vendor_setup").size() == 1, c.ran);
    }
}

TEST_F(DriverPackage, WindowsTenFrom1607AddsTheWholeFolderAtOnce) {
    makeZip({"net/e1d.inf", "net/e1d.sys", "readme.txt"});
    const struct {
        const char* build;
        const char* exitCode;
        const char* output;
        bool ok;
        bool reboot;
        const char* error;
    } cases[] = {
        {"14393", "0", "Driver package added successfully.", true, false, ""},
        {"19045", "3010", "", true, true, ""},
        {"22631", "0", "System reboot is needed to complete install operations!", true, true, ""},
        {"19045", "1", "Adding the driver package failed : Invalid INF passed as parameter.", false, false,
         "Installer exit code 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " exit " + c.exitCode);
        std::remove(platform::joinPath(tools.path(), "calls.log").c_str());
        windowsBuild(c.build);
        test::ScopedEnv code("FAKE_PNPUTIL_EXIT", c.exitCode);
        test::ScopedEnv output("FAKE_PNPUTIL_OUTPUT", c.output);
        auto answer = install(zip, CatalogPkg{.Type = "zip"});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->OK, c.ok);
        EXPECT_EQ(answer->Reboot, c.reboot);
        EXPECT_EQ(answer->Error, c.error);
        EXPECT_EQ(answer->Log, c.output);
        const auto calls = callsOf("pnputil");
        ASSERT_EQ(calls.size(), 1u);
        const auto folder = extracted(calls[0], 1);
        EXPECT_EQ(calls[0], (std::vector<std::string>{"/add-driver", folder + "/*.inf", "/subdirs", "/install"}));
        EXPECT_FALSE(extractedFoldersLeft());
    }
}

// Windows 8.1 and Windows 10 before 1607 know only "pnputil -i -a <inf>".
TEST_F(DriverPackage, OlderBuildsAddEachInfFileInTurn) {
    makeZip({"b/second.inf", "a/first.inf", "a/first.cat", "third.inf"});
    const struct {
        const char* build;
        const char* exitCode;
        bool ok;
        bool reboot;
        const char* error;
        std::vector<std::string> infs;
    } cases[] = {
        {"9600", "0", true, false, "", {"a/first.inf", "b/second.inf", "third.inf"}},
        {"10586", "3010", true, true, "", {"a/first.inf", "b/second.inf", "third.inf"}},
        {"9600", "5", false, false, "Installer exit code 5", {"a/first.inf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " exit " + c.exitCode);
        std::remove(platform::joinPath(tools.path(), "calls.log").c_str());
        windowsBuild(c.build);
        test::ScopedEnv code("FAKE_PNPUTIL_EXIT", c.exitCode);
        auto answer = install(zip, CatalogPkg{.Type = "zip"});
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->OK, c.ok);
        EXPECT_EQ(answer->Reboot, c.reboot);
        EXPECT_EQ(answer->Error, c.error);
        const auto calls = callsOf("pnputil");
        ASSERT_EQ(calls.size(), c.infs.size());
        const auto folder = extracted(calls[0], 2);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i], (std::vector<std::string>{"-i", "-a", folder + "/" + c.infs[i]}));
        }
        EXPECT_FALSE(extractedFoldersLeft());
    }
}

TEST_F(DriverPackage, FailuresBeforePnpUtilRuns) {
    makeZip({"readme.txt"});
    windowsBuild("9600");
    auto noInf = install(zip, CatalogPkg{.Type = "zip"});
    ASSERT_TRUE(noInf) << noInf.error().text();
    EXPECT_FALSE(noInf->OK);
    EXPECT_EQ(noInf->Error, "The driver package holds no INF file.");

    const auto pnputil = platform::joinPath(platform::joinPath(root.file("Windows"), "System32"), "pnputil.exe");
    std::remove(pnputil.c_str());
    auto missing = install(zip, CatalogPkg{.Type = "zip"});
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_FALSE(missing->OK);
    EXPECT_EQ(missing->Error, "pnputil not found: " + pnputil);
    EXPECT_TRUE(callsOf("pnputil").empty());
    EXPECT_FALSE(extractedFoldersLeft());
}

} // namespace
} // namespace velkor
