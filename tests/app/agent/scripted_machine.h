#pragma once
// The machine the fake scan scripts describe (their answers, set as the fake
// powershell.exe's output per script), shared by the tests that run the built
// program on it.

#include <string>
#include <vector>

#include "app/scan/drivers.h"
#include "base/json.h"
#include "wire/records.h"

namespace velkor::test {

// A chipset without update, a wired adapter and a sound card with catalogue
// packages (502 and 501), and a Windows Update offer for a graphics card no
// device matches.
inline const std::string chipDevice = R"(PCI\VEN_8086&DEV_A282\3&11583659&0&F8)";
inline const std::string netDevice = R"(PCI\VEN_8086&DEV_15F3\3&11583659&0&E0)";
inline const std::string audioDevice = R"(HDAUDIO\FUNC_01&VEN_10EC&DEV_0256\4&2A9F2D1C&0&0001)";
inline const std::string gpuUpdate = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline const std::string chipID = "dev:" + shortID(chipDevice);
inline const std::string netID = "pkg:502:" + shortID(netDevice);
inline const std::string audioID = "pkg:501:" + shortID(audioDevice);
inline const std::string gpuID = "wu:" + gpuUpdate;
inline const std::string gpuName = "NVIDIA GeForce RTX 3070 · NVIDIA";

inline std::string inventoryJson() {
    const auto device = [](const std::string& id, const char* name, const char* maker, const char* cls,
                           const char* version, const std::string& hwid) {
        return Device{.DeviceID = id, .Name = name, .Manufacturer = maker, .Provider = maker, .Class = cls,
                      .Version = version, .HWIDs = {hwid.substr(0, hwid.find('\\', hwid.find('\\') + 1))}};
    };
    const std::vector<Device> devices = {device(chipDevice, "Intel(R) Chipset SMBus", "Intel", "System", "10.1.1", chipDevice),
                                         device(netDevice, "Intel Ethernet I225-V", "Intel", "Net", "1.0.0", netDevice),
                                         device(audioDevice, "Realtek Audio", "Realtek", "MEDIA", "6.0.1", audioDevice)};
    const ComputerInfo computer{.Name = "FRESH-PC", .Manufacturer = "Dell", .Model = "XPS", .OS = "Windows 11"};
    std::string text = R"({"devices":)";
    text += json::marshal(devices);
    text += R"(,"computer":)";
    text += json::marshal(computer);
    return text + "}";
}

inline std::string searchJson() {
    const std::vector<WUUpdate> updates = {{.ID = gpuUpdate, .Title = "NVIDIA - Display - 31.0.15.5222", .Class = "Display",
                                            .HWID = R"(PCI\VEN_10DE&DEV_2484)", .Manufacturer = "NVIDIA",
                                            .Model = "NVIDIA GeForce RTX 3070", .Version = "31.0.15.5222"}};
    std::string text = R"({"updates":)";
    text += json::marshal(updates);
    return text + R"(,"error":""})";
}

} // namespace velkor::test
