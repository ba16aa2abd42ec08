#pragma once
// Each figure of the benchmark, measured in this process and printed as one line:
// the figure, its reference, their ratio and the goal.

#include <cstddef>
#include <string>

namespace velkor::bench {

struct DriverListFigure {
    std::size_t rows = 0;
    std::string digest; // of the rows' JSON: equal digests mean byte-equal lists
    double buildSeconds = 0;
    double decodeSeconds = 0;
};

// buildDrivers against decoding its three inputs from their JSON, best of a few runs.
[[nodiscard]] DriverListFigure measureDriverList(std::size_t devices, std::size_t updates, std::size_t packages);
void printDriverList(std::size_t devices, std::size_t updates, std::size_t packages, const DriverListFigure& f);

// The release setup's size against a tenth of the shipped application payload.
void printSetupSize(const std::string& setupPath);

} // namespace velkor::bench
