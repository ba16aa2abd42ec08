// Every file the product rewrites, written by the product's own function in a child
// that is killed at many points of the write: afterwards the file is the old or the
// new content, never truncated, empty or mixed, and the next writer or reader works.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/install/install_lock.h"
#include "app/install/package.h"
#include "app/scan/last_scan.h"
#include "app/ui/instance.h"
#include "base/json.h"
#include "common/config.h"
#include "common/datadir.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "setup/install.h"
#include "support/children.h"
#include "support/fake_server.h"
#include "support/kill_points.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Large enough that a write takes a while, small enough that encoding it does not
// take all of a round's time.
constexpr std::size_t bigA = 200 << 10;
constexpr std::size_t bigB = 120 << 10;
constexpr int rowsA = 300;
constexpr int rowsB = 200;

Config appConfig(char fill, std::size_t size) {
    return {.ServerURL = "https://" + std::string(size, fill), .EnrollKey = std::string(1, fill), .MachineID = "m"};
}

std::string setupURL(char fill, std::size_t size) { return "https://" + std::string(size, fill); }

ScanResult scanResult(char fill, int rows) {
    ScanResult result;
    for (int i = 0; i < rows; ++i) {
        result.Drivers.push_back({.ID = std::string(1, fill) + std::to_string(i), .Name = std::string(120, fill),
                                  .CurVersion = "1.0", .NewVersion = "2.0", .Tag = "update"});
    }
    return result;
}

// The bytes of a package: not one repeated byte, so a piece out of place shows.
std::string packageBytes() {
    std::string bytes;
    for (std::uint32_t i = 0; bytes.size() < (2u << 20); ++i) bytes += std::to_string(i * 2654435761u) + ",";
    return bytes;
}

const InstanceInfo instanceA{.Port = 1, .Token = std::string(32, 'a')};
const InstanceInfo instanceB{.Port = 2, .Token = std::string(32, 'b')};

// The writing children: the first round done, they say how long it took and go on
// until killed. A failed write ends them with an exit code the harness reports.
int writeUntilKilled(const std::string& readyFile, const std::function<bool(int round)>& write) {
    const auto started = std::chrono::steady_clock::now();
    if (!write(0)) return 3;
    const auto round = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (!platform::writeFile(readyFile, std::to_string(round.count()))) return 4;
    for (int round = 1;; ++round) {
        if (!write(round)) return 5;
    }
}

// Raw bytes, no encoding: writing and flushing are nearly all of a round.
std::string rawContent(int round) { return std::string(round % 2 == 0 ? (1 << 20) : (768 << 10), round % 2 == 0 ? 'a' : 'b'); }

VELKOR_CHILD(replace_raw) {
    return writeUntilKilled(args.at(0), [&](int round) { return platform::writeFileReplacing(args.at(1), rawContent(round)).has_value(); });
}

VELKOR_CHILD(save_config) {
    return writeUntilKilled(args.at(0), [](int round) {
        return saveConfig(round % 2 == 0 ? appConfig('a', bigA) : appConfig('b', bigB)).has_value();
    });
}

VELKOR_CHILD(merge_setup_config) {
    return writeUntilKilled(args.at(0), [](int round) {
        const bool a = round % 2 == 0;
        return mergeConfigFile(configPath(), setupURL(a ? 'a' : 'b', a ? bigA : bigB), a ? "ka" : "kb").has_value();
    });
}

VELKOR_CHILD(save_last_scan) {
    const auto a = scanResult('a', rowsA);
    const auto b = scanResult('b', rowsB);
    return writeUntilKilled(args.at(0), [&](int round) {
        saveLastScan(round % 2 == 0 ? a : b);
        return true; // saveLastScan reports nothing; the parent checks the file
    });
}

VELKOR_CHILD(write_instance) {
    return writeUntilKilled(args.at(0), [](int round) {
        return writeInstance(round % 2 == 0 ? instanceA : instanceB).has_value();
    });
}

VELKOR_CHILD(take_install_lock) {
    if (!platform::writeFile(args.at(1), std::to_string(platform::processId()))) return 6;
    return writeUntilKilled(args.at(0), [](int) {
        auto lock = acquireLock();
        return lock.has_value(); // and released as it goes
    });
}

VELKOR_CHILD(download_package) {
    Remote remote{.cfg = {.ServerURL = args.at(1), .EnrollKey = "k", .MachineID = "m"}};
    const CatalogPkg pkg{.ID = 7, .Type = "zip", .SHA256 = args.at(2)};
    return writeUntilKilled(args.at(0), [&](int) { return downloadPackage(Context::background(), remote, pkg).has_value(); });
}

class CrashWhileWriting : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::TempDir signals;
    const std::string ready = signals.file("ready");

    // Names in the file's folder that are its temporaries.
    static std::vector<std::string> temporariesOf(const std::string& path) {
        std::vector<std::string> found;
        const auto base = std::filesystem::path(path).filename().string() + ".tmp";
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            if (entry.path().filename().string().starts_with(base)) found.push_back(entry.path().filename().string());
        }
        return found;
    }

    // One of the forms a whole write leaves.
    static void expectWhole(const std::string& path, const std::vector<std::string>& forms, int kill) {
        const auto bytes = platform::readFile(path);
        ASSERT_TRUE(bytes) << "kill " << kill << ": " << bytes.error().text();
        EXPECT_TRUE(std::ranges::find(forms, *bytes) != forms.end())
            << "kill " << kill << ": neither old nor new content, " << bytes->size() << " bytes";
    }
};

TEST_F(CrashWhileWriting, ReplacingWrite) {
    const std::string path = programData.file("file.bin");
    const std::vector<std::string> forms{rawContent(0), rawContent(1)};
    int midWrite = 0;
    test::killAtPoints(test::selfChild("replace_raw", {ready, path}), ready, {}, [&](int kill) {
        expectWhole(path, forms, kill);
        midWrite += temporariesOf(path).empty() ? 0 : 1;
        ASSERT_TRUE(platform::writeFileReplacing(path, "next"));
        EXPECT_EQ(temporariesOf(path), std::vector<std::string>{}) << "kill " << kill << ": the dead writer's file stays";
    });
    EXPECT_GT(midWrite, 0) << "no kill landed inside a write";
}

TEST_F(CrashWhileWriting, ApplicationConfig) {
    const std::vector<std::string> forms{encodeConfig(appConfig('a', bigA)), encodeConfig(appConfig('b', bigB))};
    int midWrite = 0;
    test::killAtPoints(test::selfChild("save_config", {ready}), ready, {}, [&](int kill) {
        expectWhole(configPath(), forms, kill);
        midWrite += temporariesOf(configPath()).empty() ? 0 : 1;
        // The next start reads the file whole and can write it again.
        const auto loaded = loadConfig();
        EXPECT_TRUE(loaded.ServerURL == appConfig('a', bigA).ServerURL || loaded.ServerURL == appConfig('b', bigB).ServerURL)
            << "kill " << kill;
        ASSERT_TRUE(saveConfig({.ServerURL = "https://next", .MachineID = "m"}));
        EXPECT_EQ(loadConfig().ServerURL, "https://next");
        EXPECT_EQ(temporariesOf(configPath()), std::vector<std::string>{}) << "kill " << kill << ": the dead writer's file stays";
    });
    RecordProperty("killsMidWrite", midWrite);
}

TEST_F(CrashWhileWriting, SetupConfig) {
    const std::string path = platform::joinPath(dataDir(), "config.json");
    const ConfigMap before{{"custom", "kept"}, {"machineId", "m"}, {"machineToken", "t"}};
    ASSERT_TRUE(platform::writeFile(path, encodeConfigMap(before)));
    const auto merged = [&](char fill, std::size_t size, const char* key) {
        ConfigMap map = before;
        mergeServerSettings(map, setupURL(fill, size), key);
        return encodeConfigMap(map);
    };
    const std::vector<std::string> forms{merged('a', bigA, "ka"), merged('b', bigB, "kb")};
    int midWrite = 0;
    test::killAtPoints(test::selfChild("merge_setup_config", {ready}), ready, {}, [&](int kill) {
        expectWhole(path, forms, kill);
        midWrite += temporariesOf(path).empty() ? 0 : 1;
        // The next setup merges into what is there: the unknown key survives.
        auto next = mergeConfigFile(path, setupURL('b', bigB), "kb");
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ((*next)["custom"], "kept") << "kill " << kill;
        EXPECT_EQ(platform::readFile(path).value_or(""), forms[1]) << "kill " << kill;
        EXPECT_EQ(temporariesOf(path), std::vector<std::string>{}) << "kill " << kill;
    });
    RecordProperty("killsMidWrite", midWrite);
}

TEST_F(CrashWhileWriting, LastScan) {
    const std::vector<std::string> forms{json::marshal(scanResult('a', rowsA)), json::marshal(scanResult('b', rowsB))};
    int midWrite = 0;
    test::killAtPoints(test::selfChild("save_last_scan", {ready}), ready, {}, [&](int kill) {
        expectWhole(lastScanPath(), forms, kill);
        midWrite += temporariesOf(lastScanPath()).empty() ? 0 : 1;
        const auto loaded = loadLastScan();
        ASSERT_TRUE(loaded) << "kill " << kill;
        EXPECT_TRUE(loaded->Drivers.size() == std::size_t{rowsA} || loaded->Drivers.size() == std::size_t{rowsB}) << "kill " << kill;
        saveLastScan(scanResult('c', 3));
        ASSERT_TRUE(loadLastScan());
        EXPECT_EQ(loadLastScan()->Drivers.size(), 3u);
        EXPECT_EQ(temporariesOf(lastScanPath()), std::vector<std::string>{}) << "kill " << kill;
    });
    RecordProperty("killsMidWrite", midWrite);
}

TEST_F(CrashWhileWriting, InstanceFile) {
    const std::vector<std::string> forms{json::marshal(instanceA), json::marshal(instanceB)};
    test::killAtPoints(test::selfChild("write_instance", {ready}), ready, {}, [&](int kill) {
        expectWhole(instancePath(), forms, kill);
        // Nothing listens on the ports the dead child named: the next start serves itself.
        EXPECT_EQ(existingInstance(), "") << "kill " << kill;
        ASSERT_TRUE(writeInstance({.Port = 3, .Token = std::string(32, 'c')}));
        EXPECT_EQ(temporariesOf(instancePath()), std::vector<std::string>{}) << "kill " << kill;
    });
}

// A killed holder leaves its lock behind, naming a process that no longer runs:
// the next taker gets it at once, without waiting out the two hours.
TEST_F(CrashWhileWriting, InstallLock) {
    const std::string holderFile = signals.file("holder");
    int leftHeld = 0;
    test::killAtPoints(test::selfChild("take_install_lock", {ready, holderFile}), ready, {}, [&](int kill) {
        const auto holder = platform::readFile(holderFile).value_or("?");
        const auto left = platform::readFile(installLockPath());
        if (left) {
            EXPECT_TRUE(holder.starts_with(*left)) << "kill " << kill << ": the lock holds \"" << *left << "\"";
            if (*left == holder) ++leftHeld;
        }
        auto lock = acquireLock();
        if (!lock && left && *left != holder) {
            // Killed mid-creation: a torn id names no holder that can be checked,
            // so the two-hour rule decides.
            std::filesystem::last_write_time(std::filesystem::path(installLockPath()),
                                             std::filesystem::file_time_type::clock::now() - 3h);
            lock = acquireLock();
        }
        ASSERT_TRUE(lock) << "kill " << kill << ": the dead holder's lock still blocks";
        EXPECT_EQ(platform::readFile(installLockPath()).value_or(""), std::to_string(platform::processId()));
        lock->release();
        EXPECT_FALSE(platform::fileSize(installLockPath())) << "kill " << kill;
    });
    EXPECT_GT(leftHeld, 0) << "no kill landed while the lock was held";
}

// The file is written in place, so a killed download leaves a prefix of the
// package; the next download never takes that as verified.
TEST_F(CrashWhileWriting, PackageDownload) {
    test::FakeServer server;
    const std::string body = packageBytes();
    server.setPackageFile(7, body);
    const std::string digest = platform::toHex(platform::sha256(body));
    const CatalogPkg pkg{.ID = 7, .Type = "zip", .SHA256 = digest};
    Remote remote{.cfg = {.ServerURL = server.url(), .EnrollKey = "k", .MachineID = "m"}};
    const std::string path = platform::joinPath(platform::joinPath(dataDir(), "pkgs"), packageFileName(pkg));
    int partial = 0;
    test::killAtPoints(test::selfChild("download_package", {ready, server.url(), digest}), ready, {}, [&](int kill) {
        const auto left = platform::readFile(path);
        ASSERT_TRUE(left) << "kill " << kill;
        EXPECT_TRUE(body.starts_with(*left)) << "kill " << kill << ": not a prefix of the package";
        partial += left->size() < body.size() ? 1 : 0;
        // Bytes that cannot match the digest, for every request until the package is
        // back: a request the killed child sent may still reach the server now, and
        // would take a one-off refusal meant for the download below.
        server.setPackageFile(7, "not the package");
        EXPECT_FALSE(downloadPackage(Context::background(), remote, pkg)) << "kill " << kill << ": trusted what was left";
        server.setPackageFile(7, body);
        auto fresh = downloadPackage(Context::background(), remote, pkg);
        ASSERT_TRUE(fresh) << "kill " << kill << ": " << fresh.error().text();
        EXPECT_EQ(platform::readFile(*fresh).value_or(""), body) << "kill " << kill;
    });
    EXPECT_GT(partial, 0) << "no kill landed inside a download";
}

} // namespace
} // namespace velkor
