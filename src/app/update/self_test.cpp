#include "app/update/self_test.h"

#include <cstdio>
#include <string>

#include "app/scripts/run_ps.h"
#include "app/update/script_check.h"
#include "app_files.h"
#include "base/json.h"
#include "common/config.h"
#include "common/datadir.h"
#include "common/product.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/remove_tree.h"

namespace velkor {
namespace {

Result<void> checkConfig() {
    const auto path = configPath();
    if (!platform::fileSize(path)) return {}; // a PC not yet configured
    auto text = platform::readFile(path);
    if (!text) return fail(text.error());
    auto value = json::parse(*text);
    if (!value) return fail(wrap(path, value.error()));
    if (!value->is_object()) return fail(path + ": not a JSON object");
    return {};
}

// Unpacked as runPS unpacks it, and read back: what the disk holds is what runs.
Result<void> unpackAndCheck(const std::string& folder, std::string_view name) {
    auto bytes = app_files::find("ps/" + std::string(name));
    if (!bytes) return fail("ps/" + std::string(name) + ": not carried");
    const auto path = platform::joinPath(folder, name);
    const auto written = withByteOrderMark(*bytes);
    if (auto done = platform::writeFile(path, written); !done) return fail(done.error());
    auto read = platform::readFile(path);
    if (!read) return fail(read.error());
    if (*read != written) return fail(path + ": read back differs from what was written");
    if (auto checked = checkScriptStructure(std::string_view(*read).substr(3)); !checked) {
        return fail(wrap(name, checked.error()));
    }
    return {};
}

Result<void> checkScripts() {
    const auto folder =
        platform::joinPath(platform::joinPath(dataDir(), "update"), "selftest-" + std::to_string(platform::processId()));
    if (auto made = platform::createPrivateDirectories(folder); !made) return fail(made.error());
    Result<void> outcome;
    for (const auto name : carriedScripts) {
        outcome = unpackAndCheck(folder, name);
        if (!outcome) break;
    }
    (void)platform::removeTree(folder); // a leftover is only litter: it never runs
    return outcome;
}

} // namespace

Result<void> runSelfTest() {
    if (auto config = checkConfig(); !config) return config;
    return checkScripts();
}

int selfTestMain() {
    if (auto passed = runSelfTest(); !passed) {
        std::fprintf(stderr, "self-test: %s\n", passed.error().text().c_str());
        return 1;
    }
    std::printf("%.*s\n", static_cast<int>(appVersion.size()), appVersion.data());
    std::fflush(stdout);
    return 0;
}

} // namespace velkor
