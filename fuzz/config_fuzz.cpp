// config.json in both forms: the application's struct and the setup's member map.
#include "common/config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    const auto input = fuzz::text(data, size);
    const std::string once = encodeConfig(decodeConfig(input));
    if (encodeConfig(decodeConfig(once)) != once) __builtin_trap();
    const std::string map = encodeConfigMap(decodeConfigMap(input));
    if (encodeConfigMap(decodeConfigMap(map)) != map) __builtin_trap();
    return 0;
}
