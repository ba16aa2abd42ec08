// The query of a request target as the server's listener decodes it: whatever
// the target, each name is decoded once, and what decoded says the same when
// encoded again and decoded.
#include <map>

#include "fuzz/fuzz.h"
#include "platform/http_server.h"

namespace {

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor;
    const auto query = platform::queryOf(fuzz::text(data, size));
    std::string again = "/p?";
    for (const auto& [name, value] : query) {
        if (name.empty()) __builtin_trap();
        again += percentEncoded(name) + "=" + percentEncoded(value) + "&";
    }
    if (platform::queryOf(again) != query) __builtin_trap();
    return 0;
}
