// What the PowerShell scripts print: the device inventory, the update search and
// the installers' result line; the first byte picks which.
#include "app/scan/script_answers.h"
#include "app/scripts/ps_result.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    if (size == 0) return 0;
    const auto input = fuzz::text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: fuzz::roundTrip<Inventory>(input); break;
    case 1: fuzz::roundTrip<WUSearch>(input); break;
    default:
        if (auto answer = readPSResult(input)) (void)outcomeOf(*answer);
        break;
    }
    return 0;
}
