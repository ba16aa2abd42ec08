#pragma once
// Synthetic but realistic scan inputs: devices with the hardware and compatible
// IDs Windows reports for PCI, USB and HD Audio functions, Windows Update offers
// and catalogue packages aimed at a shared pool of device models, so that matches,
// near misses and several offers per ID all occur. The same seed gives the same
// inputs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/records.h"

namespace velkor::bench {

struct ScanInputs {
    std::vector<Device> Devices;
    std::vector<WUUpdate> Updates;
    std::vector<CatalogPkg> Packages;
};

[[nodiscard]] ScanInputs makeScanInputs(std::size_t devices, std::size_t updates, std::size_t packages,
                                        std::uint64_t seed);

} // namespace velkor::bench
