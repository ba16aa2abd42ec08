#include "app/scan/demo.h"

#include <chrono>

#include "app/scan/drivers.h"
#include "app/scan/messages.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace velkor {

bool demoMode() { return platform::getEnv("VELKOR_DEMO") == "1"; }

ComputerInfo demoComputer() {
    return {.Name = "DEMO-PC", .Manufacturer = "Dell Inc.", .Model = "XPS 15 9530", .OS = "Microsoft Windows 11 Pro",
            .OSVersion = "10.0.22631"};
}

std::vector<Device> demoDevices() {
    const auto device = [](std::string id, std::string name, std::string maker, std::string cls, std::string version,
                           std::vector<std::string> hwids) {
        return Device{.DeviceID = std::move(id), .Name = std::move(name), .Manufacturer = maker, .Provider = maker,
                      .Class = std::move(cls), .Version = std::move(version), .HWIDs = std::move(hwids)};
    };
    return {
        device(R"(PCI\VEN_10DE&DEV_2882)", "NVIDIA GeForce RTX 4060", "NVIDIA", "DISPLAY", "31.0.15.5222",
               {R"(PCI\VEN_10DE&DEV_2882&SUBSYS_00001)", R"(PCI\VEN_10DE&DEV_2882)"}),
        device(R"(PCI\VEN_8086&DEV_7A04)", "Intel(R) Chipset Device Software", "Intel", "SYSTEM", "10.1.19444.8378",
               {R"(PCI\VEN_8086&DEV_7A04)"}),
        device(R"(PCI\VEN_8086&DEV_51F1)", "Intel(R) Wi-Fi 6E AX211 160MHz", "Intel", "NET", "22.250.0.3",
               {R"(PCI\VEN_8086&DEV_51F1)"}),
        device(R"(HDAUDIO\FUNC_01&VEN_10EC&DEV_0897)", "Realtek High Definition Audio", "Realtek", "MEDIA", "6.0.9549.1",
               {R"(HDAUDIO\FUNC_01&VEN_10EC&DEV_0897)"}),
        device(R"(USB\VID_8087&PID_0033)", "Intel(R) Wireless Bluetooth(R)", "Intel", "BLUETOOTH", "22.250.0.2",
               {R"(USB\VID_8087&PID_0033)"}),
        device(R"(PCI\VEN_10EC&DEV_8168)", "Realtek PCIe GbE Family Controller", "Realtek", "NET", "10.68.815.2023",
               {R"(PCI\VEN_10EC&DEV_8168)"}),
        device(R"(PCI\VEN_144D&DEV_A80A)", "Samsung NVMe Controller", "Samsung", "SCSIADAPTER", "3.3.0.2003",
               {R"(PCI\VEN_144D&DEV_A80A)"}),
    };
}

std::vector<WUUpdate> demoUpdates() {
    const auto update = [](std::string id, std::string title, std::string cls, std::string hwid, std::string model,
                           std::string version) {
        return WUUpdate{.ID = std::move(id), .Title = std::move(title), .Class = std::move(cls), .HWID = std::move(hwid),
                        .Model = std::move(model), .Version = std::move(version)};
    };
    return {
        update("11111111-1111-1111-1111-111111111111", "NVIDIA - Display - 32.0.15.6094", "Display",
               R"(PCI\VEN_10DE&DEV_2882)", "NVIDIA GeForce RTX 4060", "32.0.15.6094"),
        update("22222222-2222-2222-2222-222222222222", "INTEL - System - 10.1.20266.8668", "System",
               R"(PCI\VEN_8086&DEV_7A04)", "", "10.1.20266.8668"),
        update("33333333-3333-3333-3333-333333333333", "Intel - Net - 23.60.1.2", "Net", R"(PCI\VEN_8086&DEV_51F1)", "",
               "23.60.1.2"),
        update("44444444-4444-4444-4444-444444444444", "Realtek - MEDIA - 6.0.9719.1", "MEDIA",
               R"(HDAUDIO\FUNC_01&VEN_10EC&DEV_0897)", "", "6.0.9719.1"),
        update("55555555-5555-5555-5555-555555555555", "Intel - Bluetooth - 23.60.0.1", "Bluetooth",
               R"(USB\VID_8087&PID_0033)", "", "23.60.0.1"),
    };
}

Result<ScanResult> demoScan(const Context& ctx, const ProgressFn& progress) {
    using namespace std::chrono_literals;
    const std::pair<int, std::string_view> steps[] = {
        {5, msgCollecting}, {25, msgWindowsUpdate}, {50, msgWindowsUpdate},
        {70, msgWindowsUpdate}, {82, msgCatalogue}, {95, msgSummarizing},
    };
    for (const auto& [percent, message] : steps) {
        progress(percent, message);
        if (!ctx.sleepFor(900ms)) return fail(*ctx.err());
    }
    progress(100, msgDone);
    return ScanResult{.Drivers = buildDrivers(demoDevices(), demoUpdates(), {}),
                      .Computer = demoComputer(),
                      .When = platform::localNow()};
}

} // namespace velkor
