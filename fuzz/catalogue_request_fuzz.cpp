// The catalogue request with long and many hardware IDs, answered by the server's
// own handler (answerAgent) as the world's machine, against a real database. The
// input is small and the request it stands for large, so that the fuzzer reaches
// the bounds: the first line is how many times the list of IDs is sent (empty:
// once; "null": the member is null), every further line one ID, in which "<N>"
// stands for N more of the byte before it. Beyond a sound answer, the bounds and
// the match rule are checked against their own statement, computed here again.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "fuzz/fuzz.h"
#include "fuzz/server_world.h"
#include "server/catalogue/request_keys.h"
#include "wire/hwid_match.h"

namespace {

using namespace velkor;

constexpr std::size_t maxRepeat = 100000;     // per line: past the length bound with room
constexpr std::size_t maxCopies = 60000;      // of the list: past the count bound with room
constexpr std::size_t maxRequestBytes = 8 << 20; // the listener's body cap
constexpr std::string_view offered = "PCI\\VEN_8086&DEV_15F3"; // the world's one package

// "<N>" stands for N more of the byte before it.
std::string expanded(std::string_view line) {
    std::string id;
    for (std::size_t i = 0; i < line.size() && id.size() <= maxRepeat; ++i) {
        std::size_t n = 0;
        const char* digits = line.data() + i + 1;
        const auto [end, error] = std::from_chars(digits, line.data() + line.size(), n);
        if (line[i] != '<' || id.empty() || error != std::errc() || end == line.data() + line.size() || *end != '>') {
            id += line[i];
            continue;
        }
        id.append(std::min(n, maxRepeat), id.back());
        i = static_cast<std::size_t>(end - line.data());
    }
    return id;
}

std::size_t copiesOf(std::string_view line) {
    std::size_t n = 1;
    if (!line.empty()) (void)std::from_chars(line.data(), line.data() + line.size(), n);
    return std::min(n, maxCopies);
}

// The bounds as request_keys.h states them, counted without its code.
bool pastBounds(const std::vector<std::string>& ids) {
    if (ids.size() > server::maxHwids) return true;
    std::size_t total = 0;
    for (const auto& id : ids) {
        if (id.size() > server::maxHwidLength) return true;
        const auto lowered = toLower(id);
        std::size_t keys = lowered.empty() ? 0 : 1;
        for (std::size_t i = 1; i < lowered.size(); ++i) keys += lowered[i] == '&' || lowered[i] == '\\' ? 1 : 0;
        if (keys > server::maxKeysPerHwid) return true;
        total += keys;
    }
    return total > server::maxKeysPerRequest;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)velkor::fuzz::serverWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& world = fuzz::serverWorld();
    auto input = fuzz::text(data, size);
    const auto first = fuzz::nextLine(input);
    std::vector<std::string> list;
    while (!input.empty()) list.push_back(expanded(fuzz::nextLine(input)));
    json::Value hwids = first == "null" ? json::Value{} : json::Value::array();
    for (std::size_t copy = 0; first != "null" && copy < copiesOf(first); ++copy) {
        for (const auto& id : list) hwids.push_back(id);
    }
    auto body = json::write(json::Value{{"hwids", hwids}});
    if (body.size() > maxRequestBytes) return 0; // the listener refuses it before the handler
    // The IDs as the server reads them: the writer replaces invalid UTF-8.
    const auto sent = json::parse(body).value_or(json::Value{});
    std::vector<std::string> ids;
    for (const auto& id : sent["hwids"]) ids.push_back(id.get<std::string>());
    auto request = fuzz::requestFor("POST", "/api/catalog.php", std::move(body));
    request.headers = {{"X-Machine-Id", world.MachineID}, {"X-Machine-Token", world.Token}};
    const auto answer = server::answerAgent(world.Agent, request);
    if (!answer) __builtin_trap();
    fuzz::expectSound(*answer);
    const bool refused = pastBounds(ids);
    if (answer->status != (refused ? 400 : 200)) __builtin_trap();
    if (refused) return 0;
    // Every ID is one of a device: the package is offered exactly when it matches
    // one of them, or when none is sent.
    const auto packages = json::parse(answer->body).value_or(json::Value{})["packages"];
    const bool matches = ids.empty() || hwMatch(offered, ids);
    if (packages.size() != (matches ? 1u : 0u)) __builtin_trap();
    return 0;
}
