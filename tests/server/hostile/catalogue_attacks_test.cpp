// The real server against catalogue requests built to cost it memory, on both
// engines: every "&" or "\" of a hardware ID is a key the catalogue is searched
// under, so long IDs of nothing but separators, and many IDs, are refused or
// answered as the request's bounds say, and the server's peak memory (its VmRSS
// at the highest, read from /proc) grows by little either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "hostile_fixture.h"
#include "platform/fs.h"
#include "server/catalogue/request_keys.h"
#include "wire/hwid_match.h"

namespace velkor::test {
namespace {

using server::maxHwidLength;
using server::maxHwids;
using server::maxKeysPerHwid;
using server::maxKeysPerRequest;

constexpr std::uint64_t MiB = 1024 * 1024;

std::uint64_t statusBytes(int pid, std::string_view field) {
    const auto status = platform::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = status.find(std::string(field) + ":");
    EXPECT_NE(at, std::string::npos) << "no " << field << " of process " << pid;
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 1)) * 1024;
}

// The process's peak so far becomes what it holds now (Linux: clear_refs 5).
void resetPeak(int pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string request(const json::Value& hwids) { return json::write(json::Value{{"hwids", hwids}}); }

std::string many(std::size_t n, const std::string& id) {
    json::Value ids = json::Value::array();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(id);
    return request(ids);
}

// The heaviest request the bounds let through: IDs as long as taken, each split
// into as many keys as taken, none of them the same, up to the keys in all.
std::string heaviestTaken() {
    json::Value ids = json::Value::array();
    const std::size_t pieceSize = (maxHwidLength - 8) / (maxKeysPerHwid - 1);
    for (std::size_t i = 0; i < maxKeysPerRequest / maxKeysPerHwid; ++i) {
        std::string id = "r" + std::to_string(1000000 + i);
        for (std::size_t k = 1; k < maxKeysPerHwid; ++k) id += "&" + std::string(pieceSize - 1, 'y');
        ids.push_back(id);
    }
    return request(ids);
}

// Nearly the body cap of IDs that are nothing: as many values as a body can hold.
std::string emptyIdsToTheCap() {
    constexpr std::size_t cap = 8 * MiB;
    const std::string head = R"({"hwids":[)";
    std::string body = head;
    body.reserve(cap);
    while (body.size() + 3 + 2 < cap) body += R"("",)";
    return body + R"(""]})";
}

TEST_P(Hostile, LongAndManyHardwareIdsAreRefusedOrAnsweredWithinTheirBounds) {
    const std::string offer = "PCI\\VEN_10DE"; // the fixture's packages': two keys
    const auto padded = [&](std::size_t size, char fill) { return offer + "&" + std::string(size - offer.size() - 1, fill); };
    const struct {
        std::string name;
        std::string body;
        int status;
        // What the request may add to the server's peak memory. The server runs
        // under AddressSanitizer, which holds freed memory back (up to 256 MB) and
        // pads every block: the budgets are that build's, well above what a release
        // build adds (bench/server_catalogue.sh), and a request that allocates past
        // the quarantine in all is measured by the bench alone.
        std::optional<std::uint64_t> budget;
    } cases[] = {
        {"40 KB of \"&\"", request({std::string(40000, '&')}), 400, 16 * MiB},
        {"40 KB of \"\\\"", request({std::string(40000, '\\')}), 400, 16 * MiB},
        {"40 KB of \"&\" after a real ID", request({padded(40000, '&')}), 400, 16 * MiB},
        {"a byte longer than taken", request({padded(maxHwidLength + 1, 'x')}), 400, 16 * MiB},
        {"as long as taken, all \"&\"", request({padded(maxHwidLength, '&')}), 400, 16 * MiB},
        {"a key more than taken", request({offer + std::string(maxKeysPerHwid - 1, '&')}), 400, 16 * MiB},
        {"an ID more than taken", many(maxHwids + 1, offer), 400, 48 * MiB},
        {"8 MB of empty IDs", emptyIdsToTheCap(), 400, 64 * MiB},
        {"a key more in all than taken", many(maxKeysPerRequest / maxKeysPerHwid + 1, offer + std::string(maxKeysPerHwid - 2, '&')),
         400, 48 * MiB},
        {"as long as taken", request({padded(maxHwidLength, 'x')}), 200, 16 * MiB},
        {"as many keys as taken", request({offer + std::string(maxKeysPerHwid - 2, '&')}), 200, 16 * MiB},
        {"as many IDs as taken", many(maxHwids, offer), 200, 48 * MiB},
        {"the heaviest request taken", heaviestTaken(), 200, std::nullopt},
    };
    const int pid = server.processId();
    ASSERT_GT(pid, 0);
    // The refusals come first in the table: they leave no trace, where an answer
    // notes the machine's offers.
    const auto before = world();
    bool refusalsChecked = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == 200 && !std::exchange(refusalsChecked, true)) {
            EXPECT_EQ(world(), before);
        }
        resetPeak(pid);
        const auto held = statusBytes(pid, "VmRSS");
        const auto reply = agent(acme1, "POST", "/api/catalog.php", c.body);
        const auto peak = statusBytes(pid, "VmHWM");
        EXPECT_EQ(reply.Status, c.status) << reply.Body.substr(0, 200);
        EXPECT_EQ(reply.Json["ok"], c.status == 200);
        if (c.budget) {
            EXPECT_LT(peak - std::min(peak, held), *c.budget) << "held " << held / MiB << " MiB, peak " << peak / MiB << " MiB";
        }
        if (c.status != 200) continue;
        const bool offered = hwMatch(offer, {json::parse(c.body).value()["hwids"][0].get<std::string>()});
        ASSERT_EQ(reply.Json["packages"].size(), offered ? 1u : 0u);
        if (offered) {
            EXPECT_EQ(std::to_string(reply.Json["packages"][0]["id"].get<std::int64_t>()), acmePackage);
        }
    }
    EXPECT_TRUE(refusalsChecked);
}

} // namespace
} // namespace velkor::test
