// scan_devices.ps1 and scan_wu.ps1 on the real engine, read by the scan's own
// parsers.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/scan/drivers.h"
#include "app/scan/scan.h"
#include "app/scan/script_answers.h"
#include "app/scripts/engine/script_machine.h"
#include "app/scripts/run_ps.h"
#include "base/json.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::Calls;

// Three signed drivers: one with its PnP entity (hardware and compatible IDs),
// one without (its own single ID), one without a version (left out); a Hebrew
// name and a driver date at midnight UTC.
constexpr std::string_view machineClasses = R"("classes": {
  "Win32_PnPEntity": [
    {"PNPDeviceID": "PCI\\VEN_8086&DEV_15BC\\3&11583659&0&FE",
     "HardwareID": ["PCI\\VEN_8086&DEV_15BC&SUBSYS_08B91028", "PCI\\VEN_8086&DEV_15BC"],
     "CompatibleID": ["PCI\\CC_020000"]}],
  "Win32_PnPSignedDriver": [
    {"DeviceID": "PCI\\VEN_8086&DEV_15BC\\3&11583659&0&FE", "DeviceName": "Intel(R) Ethernet Connection",
     "DriverVersion": "12.19.1.37", "DriverDate": "20210304000000.******+000", "Manufacturer": "Intel",
     "DriverProviderName": "Intel", "DeviceClass": "NET", "InfName": "oem12.inf"},
    {"DeviceID": "USB\\VID_046D&PID_C52B\\5&2C1A", "DeviceName": "מקלדת USB", "DriverVersion": "10.0.19041.1",
     "DriverDate": "20060621000000.******+000", "Manufacturer": "Logitech", "DriverProviderName": "Microsoft",
     "DeviceClass": "Keyboard", "InfName": "keyboard.inf", "HardWareID": "USB\\VID_046D&PID_C52B"},
    {"DeviceID": "ROOT\\LEGACY\\0000", "DeviceName": "No version", "DriverVersion": ""}],
  "Win32_ComputerSystem": [{"Manufacturer": "Dell Inc.", "Model": "Latitude 5420", "UserName": "DESK-7\\dana"}],
  "Win32_OperatingSystem": [{"Caption": "Microsoft Windows 10 Pro", "Version": "10.0.19045"}]
})";

std::vector<Device> machineDevices() {
    return {
        Device{.DeviceID = "PCI\\VEN_8086&DEV_15BC\\3&11583659&0&FE", .Name = "Intel(R) Ethernet Connection",
               .Manufacturer = "Intel", .Provider = "Intel", .Class = "NET", .Version = "12.19.1.37",
               .Date = "2021-03-04", .Inf = "oem12.inf",
               .HWIDs = {"PCI\\VEN_8086&DEV_15BC&SUBSYS_08B91028", "PCI\\VEN_8086&DEV_15BC", "PCI\\CC_020000"}},
        Device{.DeviceID = "USB\\VID_046D&PID_C52B\\5&2C1A", .Name = "מקלדת USB", .Manufacturer = "Logitech",
               .Provider = "Microsoft", .Class = "Keyboard", .Version = "10.0.19041.1", .Date = "2006-06-21",
               .Inf = "keyboard.inf", .HWIDs = {"USB\\VID_046D&PID_C52B"}},
    };
}

const ComputerInfo machineComputer{.Name = "DESK-7", .Manufacturer = "Dell Inc.", .Model = "Latitude 5420",
                                   .OS = "Microsoft Windows 10 Pro", .OSVersion = "10.0.19045", .User = "DESK-7\\dana"};

bool sameDevice(const Device& a, const Device& b) {
    return json::marshal(a) == json::marshal(b);
}

Result<Inventory> runInventory() {
    auto output = runPS(Context::background(), "scan_devices.ps1", {});
    if (!output) return fail(output.error());
    Inventory inventory;
    if (auto read = json::unmarshal(*output, inventory); !read) return fail(read.error());
    return inventory;
}

Calls queries(std::initializer_list<const char*> classes, bool wmiToo) {
    Calls calls;
    for (const char* name : classes) {
        calls.push_back({"Get-CimInstance", "-ClassName", name});
        if (wmiToo) calls.push_back({"Get-WmiObject", "-Class", name});
    }
    return calls;
}

using ScanScripts = test::ScriptMachine;

// CIM hands the driver date over in local time (the day before, west of
// Greenwich); WMI as DMTF text. Both must give the same inventory.
TEST_F(ScanScripts, InventoryReadsTheSameThroughCimAndThroughWmi) {
    const struct {
        const char* name;
        const char* cimErrors;
        const char* zone;
    } cases[] = {
        {"CIM, west of Greenwich", "{}", "America/New_York"},
        {"CIM, east of Greenwich", "{}", "Asia/Jerusalem"},
        {"WMI after CIM failed", R"({"*": "The WS-Management service cannot process the request."})", "UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv zone("TZ", c.zone);
        standIns.clearCalls();
        standIns.scenario("{" + std::string(machineClasses) + R"(, "cimErrors": )" + c.cimErrors + "}");
        auto inventory = runInventory();
        ASSERT_TRUE(inventory) << inventory.error().text();
        const auto want = machineDevices();
        ASSERT_EQ(inventory->Devices.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(sameDevice(inventory->Devices[i], want[i])) << json::marshal(inventory->Devices[i]);
        }
        EXPECT_EQ(json::marshal(inventory->Computer), json::marshal(machineComputer));
        EXPECT_EQ(inventory->Error, "");
        const bool wmi = std::string_view(c.cimErrors) != "{}";
        EXPECT_EQ(standIns.calls(), queries({"Win32_PnPEntity", "Win32_PnPSignedDriver", "Win32_ComputerSystem",
                                             "Win32_OperatingSystem"}, wmi));
    }
}

TEST_F(ScanScripts, DetailQueriesThatFailLeaveAnIncompleteInventory) {
    const std::string failing = R"({"Win32_PnPEntity": "Access denied", "Win32_ComputerSystem": "Access denied",
                                    "Win32_OperatingSystem": "Access denied"})";
    standIns.scenario("{" + std::string(machineClasses) + R"(, "cimErrors": )" + failing + R"(, "wmiErrors": )" +
                      failing + "}");
    auto inventory = runInventory();
    ASSERT_TRUE(inventory) << inventory.error().text();
    ASSERT_EQ(inventory->Devices.size(), 2u);
    EXPECT_EQ(inventory->Devices[0].HWIDs, std::vector<std::string>{}) << "no entity and no ID of its own";
    EXPECT_EQ(inventory->Devices[1].HWIDs, std::vector<std::string>{"USB\\VID_046D&PID_C52B"});
    EXPECT_EQ(json::marshal(inventory->Computer), json::marshal(ComputerInfo{.Name = "DESK-7"}));
}

TEST_F(ScanScripts, MachineWithoutDriversIsAnEmptyListNotAFailure) {
    standIns.scenario("{}");
    auto inventory = runInventory();
    ASSERT_TRUE(inventory) << inventory.error().text();
    EXPECT_TRUE(inventory->Devices.empty());
    EXPECT_EQ(inventory->Error, "");
}

// A driver query that fails both ways is a failed scan, never a computer with
// nothing to update; the stored result stays as it was.
TEST_F(ScanScripts, DriverQueryFailingBothWaysFailsTheScan) {
    standIns.scenario("{" + std::string(machineClasses) +
                      R"(, "cimErrors": {"Win32_PnPSignedDriver": "Invalid class"},
                           "wmiErrors": {"Win32_PnPSignedDriver": "Provider load failure"}})");
    auto result = scan(Context::background(), nullptr, [](int, std::string_view) {}, 1h);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "device inventory: Win32_PnPSignedDriver could not be read. CIM: Invalid class WMI: Provider load failure");
    for (const auto& call : standIns.calls()) EXPECT_NE(call.at(0), "New-Object") << "no search without an inventory";
}

// Windows Update's driver updates as the search answers them: the first with
// a version in its title and a known size, the second with neither.
constexpr std::string_view twoUpdates = R"([
  {"Title": "Intel - Net - 12.19.2.45", "UpdateID": "0b8b2a9e-4a57-4b5e-9c1e-2f7f8d6f0a11", "DriverClass": "Net",
   "DriverHardwareID": "PCI\\VEN_8086&DEV_15BC", "DriverManufacturer": "Intel",
   "DriverModel": "Intel(R) Ethernet Connection", "DriverProvider": "Intel", "DriverVerDate": "2023-05-01",
   "MaxDownloadSize": 2726298},
  {"Title": "Realtek Audio", "UpdateID": "7d4c9b1e-0000-4e6f-8a55-1b2c3d4e5f60", "DriverClass": "MEDIA",
   "DriverHardwareID": "HDAUDIO\\FUNC_01&VEN_10EC", "DriverManufacturer": "Realtek", "DriverModel": "",
   "DriverProvider": "Realtek", "DriverVerDate": null, "MaxDownloadSize": null}])";

const Calls searchCalls = {
    {"New-Object", "-ComObject", "Microsoft.Update.Session"},
    {"IUpdateSession.ClientApplicationID", "Velkor Drivers"},
    {"IUpdateSession.CreateUpdateSearcher"},
    {"IUpdateSearcher.ServerSelection", "2"},
    {"IUpdateSearcher.Online", "True"},
    {"IUpdateSearcher.Search", "IsInstalled=0 and Type='Driver' and IsHidden=0"},
};

TEST_F(ScanScripts, WindowsUpdateSearchAnswersReadAsTheScanReadsThem) {
    const struct {
        const char* name;
        std::string wu;
        std::vector<WUUpdate> updates;
        const char* error;
    } cases[] = {
        {"two updates", R"({"updates": )" + std::string(twoUpdates) + "}",
         {WUUpdate{.ID = "0b8b2a9e-4a57-4b5e-9c1e-2f7f8d6f0a11", .Title = "Intel - Net - 12.19.2.45", .Class = "Net",
                   .HWID = "PCI\\VEN_8086&DEV_15BC", .Manufacturer = "Intel", .Model = "Intel(R) Ethernet Connection",
                   .Provider = "Intel", .Date = "2023-05-01", .Version = "12.19.2.45", .SizeMB = 2.6},
          WUUpdate{.ID = "7d4c9b1e-0000-4e6f-8a55-1b2c3d4e5f60", .Title = "Realtek Audio", .Class = "MEDIA",
                   .HWID = "HDAUDIO\\FUNC_01&VEN_10EC", .Manufacturer = "Realtek", .Provider = "Realtek"}},
         ""},
        {"nothing to update", R"({"updates": []})", {}, ""},
        {"search failed", R"({"updates": )" + std::string(twoUpdates) + R"(, "searchResultCode": 4})", {},
         "Windows Update search failed (result code 4)."},
        {"search aborted", R"({"searchResultCode": 5})", {}, "Windows Update search was aborted (result code 5)."},
        {"service unreachable", R"({"searchError": {"message": "Exception from HRESULT: 0x8024402C", "hresult": -2145107924}})",
         {}, "Exception calling \"Search\" with \"1\" argument(s): \"Exception from HRESULT: 0x8024402C\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIns.clearCalls();
        standIns.scenario(R"({"wu": )" + c.wu + "}");
        auto output = runPS(Context::background(), "scan_wu.ps1", {});
        ASSERT_TRUE(output) << output.error().text();
        WUSearch search;
        ASSERT_TRUE(json::unmarshal(*output, search)) << *output;
        EXPECT_EQ(json::marshal(search.Updates), json::marshal(c.updates));
        EXPECT_EQ(search.Error, c.error);
        EXPECT_EQ(standIns.calls(), searchCalls);
    }
}

// Both scripts through the scan itself: the inventory and the search meet in
// the driver list.
TEST_F(ScanScripts, ScanJoinsTheInventoryAndTheSearch) {
    standIns.scenario("{" + std::string(machineClasses) + R"(, "wu": {"updates": )" + std::string(twoUpdates) + "}}");
    auto result = scan(Context::background(), nullptr, [](int, std::string_view) {}, 1h);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->WUError, "");
    EXPECT_EQ(json::marshal(result->Computer), json::marshal(machineComputer));
    auto update = std::ranges::find_if(result->Drivers, [](const Driver& d) { return d.Source == "wu"; });
    ASSERT_NE(update, result->Drivers.end());
    EXPECT_EQ(update->CurVersion, "12.19.1.37");
    EXPECT_EQ(update->NewVersion, "12.19.2.45");
    EXPECT_EQ(update->Ref, "0b8b2a9e-4a57-4b5e-9c1e-2f7f8d6f0a11");
}

} // namespace
} // namespace velkor
