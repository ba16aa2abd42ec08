// The package upload through the panel's own handler, its body streamed as the
// listener streams it: the first line is the "meta" parameter as the listener
// decodes it, the rest is the file. The first byte says how the body ends (whole,
// over the limit, cut short) and the second how large its pieces come. Whatever
// the input, an upload not answered ok leaves no file and no package behind, and
// one answered ok is listed with its file whole in the store.
#include <filesystem>
#include <iterator>

#include "fuzz/fuzz.h"
#include "fuzz/server_world.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "server/catalogue/catalogue.h"

namespace {

using namespace velkor;

platform::BodyReader readerOf(std::string_view body, platform::BodyEnd end, std::size_t piece) {
    return [body, end, piece](const std::function<bool(std::string_view)>& take) {
        for (std::size_t at = 0; at < body.size(); at += piece) {
            if (!take(body.substr(at, piece))) return platform::BodyEnd::cut;
        }
        return end;
    };
}

std::size_t packageCount(const fuzz::ServerWorld& world) {
    std::size_t count = 0;
    auto listed = world.Db->read([&](server::Session& session) -> Result<void> {
        auto packages = server::listPackages(session);
        if (!packages) return fail(packages.error());
        count = packages->size();
        return {};
    });
    if (!listed) __builtin_trap();
    return count;
}

std::size_t storeEntries(const fuzz::ServerWorld& world) {
    const auto folder = std::filesystem::directory_iterator(platform::joinPath(world.Folder, "packages"));
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(folder), std::filesystem::end(folder)));
}

} // namespace

// The world is made before the first input: its password hashes take seconds
// under the sanitizers, which the per-input time limit must not count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)velkor::fuzz::serverWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& world = fuzz::serverWorld();
    static constexpr platform::BodyEnd ends[] = {platform::BodyEnd::whole, platform::BodyEnd::tooLarge, platform::BodyEnd::cut};
    auto input = fuzz::text(data + 2, size - 2);
    const auto meta = fuzz::nextLine(input);
    auto request = fuzz::requestFor("POST", "/panel/api/packages/upload", "");
    request.query["meta"] = meta;
    request.headers = {{"Cookie", "velkor_panel=" + world.Admin.Cookie}, {"X-CSRF-Token", world.Admin.Csrf},
                       {"Content-Type", "application/octet-stream"}};
    request.readBody = readerOf(input, ends[data[0] % 3], 1 + data[1]);
    const auto packagesBefore = packageCount(world);
    const auto entriesBefore = storeEntries(world);
    const auto answer = server::answerPanel(world.Panel, request);
    if (!answer) __builtin_trap();
    fuzz::expectSound(*answer);
    if (answer->status != 200) {
        if (packageCount(world) != packagesBefore || storeEntries(world) != entriesBefore) __builtin_trap();
        return 0;
    }
    auto body = json::parse(answer->body);
    const std::string digest = (*body)["package"]["sha256"];
    if (digest != platform::toHex(platform::sha256(input)) || packageCount(world) != packagesBefore + 1) __builtin_trap();
    if (platform::readFile(world.Store->pathOf(digest)).value_or("") != input) __builtin_trap();
    return 0;
}
