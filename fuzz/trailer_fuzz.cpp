// The setup's configuration trailer, decoded from a file's end as the setup
// decodes its own executable's.
#include "fuzz/fuzz.h"
#include "wire/trailer_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    const Overlay overlay = decodeTrailer(fuzz::text(data, size));
    // A body that decoded is what a trailer of the same settings would carry,
    // allowed publishers and all, when the packaging tool would accept them.
    if (overlay.Error.empty()) {
        auto again = encodeTrailer(overlay.ServerURL, overlay.EnrollKey, overlay.AllowedSigners);
        if (again && !endsWithTrailer(*again)) __builtin_trap();
        if (again && decodeTrailer(*again).AllowedSigners != overlay.AllowedSigners) __builtin_trap();
    }
    return 0;
}
