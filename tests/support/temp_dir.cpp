#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/remove_tree.h"


namespace velkor::test {
namespace {

std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

} // namespace

// Wine hands out the same small process ids again in later runs, and a folder that
// an earlier run could not remove must never become a new test's: the name is random.
TempDir::TempDir() {
    auto random = platform::secureRandom(8);
    if (!random) throw std::runtime_error("no random name: " + random.error().text());
    path_ = platform::joinPath(platform::tempDir(), "velkor-test-" + std::to_string(platform::processId()) + "-" +
                                                        hexLower(*random));
    if (platform::isDirectory(path_) || !platform::createDirectories(path_)) {
        throw std::runtime_error("cannot create a fresh " + path_);
    }
}

// The product's own removal: it also takes read-only files (a saved last_scan.json),
// which std::filesystem::remove_all leaves on Windows.
TempDir::~TempDir() { (void)platform::removeTree(path_); }

std::string TempDir::file(std::string_view name) const { return platform::joinPath(path_, name); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    auto old = platform::getEnv(name_);
    had_ = old.has_value();
    old_ = old.value_or("");
    if (value != nullptr) {
        platform::setEnv(name_, value);
    } else {
        platform::unsetEnv(name_);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        platform::setEnv(name_, old_);
    } else {
        platform::unsetEnv(name_);
    }
}

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(fsPath(from), fsPath(to), std::filesystem::copy_options::overwrite_existing);
}

std::string dirName(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

bool pathExists(const std::string& path) { return platform::fileSize(path).has_value() || platform::isDirectory(path); }

bool goneWithin(const std::string& path, std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
        if (!pathExists(path)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return !pathExists(path);
}

} // namespace velkor::test
