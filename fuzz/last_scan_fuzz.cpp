// last_scan.json, which the application and the agent read back at every start.
#include "wire/records.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkor::fuzz::roundTrip<velkor::ScanResult>(velkor::fuzz::text(data, size));
    return 0;
}
