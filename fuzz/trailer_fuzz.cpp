// The setup's configuration trailer, read from the end of a file as the setup
// reads its own executable.
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "platform/fs.h"
#include "setup/trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    static const std::string path = "/tmp/velkor-trailer-fuzz-" + std::to_string(::getpid());
    if (!platform::writeFile(path, fuzz::text(data, size))) __builtin_trap();
    const Overlay overlay = readOverlayFrom(path);
    // A body that decoded is what a trailer of the same settings would carry.
    if (overlay.Error.empty()) {
        auto again = encodeTrailer(overlay.ServerURL, overlay.EnrollKey);
        if (again && !endsWithTrailer(*again)) __builtin_trap();
    }
    return 0;
}
