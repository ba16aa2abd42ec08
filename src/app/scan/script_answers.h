#pragma once
// The shapes of what the scan scripts print, as the scan reads them.

#include <string>
#include <vector>

#include "wire/records.h"

namespace velkor {

// What scan_devices.ps1 prints. Error, when set, says why there is no
// inventory (the driver query failed): never an empty list mistaken for a machine
// without drivers.
struct Inventory {
    std::vector<Device> Devices;
    ComputerInfo Computer;
    std::string Error;
};
template <class F>
void fields(F& f, Inventory& r) {
    f("devices", r.Devices);
    f("computer", r.Computer);
    f("error", r.Error);
}

// What scan_wu.ps1 prints.
struct WUSearch {
    std::vector<WUUpdate> Updates;
    std::string Error;
};
template <class F>
void fields(F& f, WUSearch& r) {
    f("updates", r.Updates);
    f("error", r.Error);
}

} // namespace velkor
