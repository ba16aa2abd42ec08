// The application's command line: arguments separated by NUL bytes.
#include <string>
#include <vector>

#include "app/entry/options.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    std::vector<std::string> args(1);
    for (const char c : fuzz::text(data, size)) {
        if (c == '\0') args.emplace_back();
        else args.back() += c;
    }
    const auto parsed = parseOptions(args);
    if (parsed.outcome == ParsedOptions::Outcome::Invalid && parsed.message.empty()) __builtin_trap();
    return 0;
}
