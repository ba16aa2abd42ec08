// The support server's answers; the first byte picks which one the rest is.
#include "fuzz/fuzz.h"
#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    if (size == 0) return 0;
    const auto input = fuzz::text(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: fuzz::roundTrip<ApiEnvelope>(input); break;
    case 1: fuzz::roundTrip<EnrollKeyAnswer>(input); break;
    case 2: fuzz::roundTrip<EnrollAnswer>(input); break;
    case 3: fuzz::roundTrip<CatalogAnswer>(input); break;
    default: fuzz::roundTrip<JobsAnswer>(input); break;
    }
    return 0;
}
