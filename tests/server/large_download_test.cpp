// A package larger than the server's memory budget streams from the disk: the
// real program serves 256 MiB while its peak memory grows by far less.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/support_server.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

constexpr std::uint64_t fileSize = 256ull * 1024 * 1024;
// What a download may add to the server's peak memory: pieces in flight, not the file.
constexpr std::uint64_t budget = 64ull * 1024 * 1024;

platform::ChildExit curl(std::vector<std::string> args) {
    auto program = platform::findExecutable("curl");
    EXPECT_TRUE(program);
    args.insert(args.begin(), {"-sS", "--max-time", "300"});
    return runToEnd(platform::ChildSpec{.program = program.value_or("curl"), .args = std::move(args), .separateErrors = true});
}

// The peak resident memory of the server process, in bytes.
std::uint64_t peakMemory(int pid) {
    const auto status = platform::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = status.find("VmHWM:");
    EXPECT_NE(at, std::string::npos) << "no process " << pid;
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(LargeDownload, StreamsAFileLargerThanTheMemoryBudget) {
    TempDir dir;
    const auto big = dir.file("big.bin");
    ASSERT_TRUE(platform::writeFile(big, "MZ"));
    std::filesystem::resize_file(big, fileSize); // the rest reads as zeros
    SupportServer server;
    const auto key = server.tenantWithKey("acme");
    const auto id = server.value({"package", "add", big, "--name", "Big", "--class", "DISPLAY", "--version", "9",
                                  "--type", "exe", "--hwid", "PCI\\VEN_10DE", "--everyone"});
    const auto enrolled = curl({"-X", "POST", "--data", R"({"enrollKey":")" + key + R"(","hostname":"PC","machineId":"m-1"})",
                                server.url() + "/api/enroll.php"});
    auto answer = json::parse(enrolled.output);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << enrolled.output << enrolled.errors;
    const std::string token = (*answer)["token"];

    const auto before = peakMemory(server.processId());
    const auto copy = dir.file("downloaded.bin");
    const auto fetched = curl({"-o", copy, "-w", "%{http_code} %{size_download}", "-H", "X-Machine-Id: m-1", "-H",
                               "X-Machine-Token: " + token, server.url() + "/api/package.php?id=" + id});
    EXPECT_EQ(fetched.output, "200 " + std::to_string(fileSize)) << fetched.errors;
    const auto after = peakMemory(server.processId());
    EXPECT_LT(after - before, budget) << "peak before " << before << ", after " << after;

    const auto listed = json::parse(server.value({"packages", "--json"}));
    ASSERT_TRUE(listed);
    auto source = platform::ReadOnlyFile::open(copy);
    ASSERT_TRUE(source);
    platform::Sha256 digest;
    constexpr std::size_t piece = 4 * 1024 * 1024;
    for (std::uint64_t at = 0; at < fileSize; at += piece) {
        auto bytes = source->readAt(at, piece);
        ASSERT_TRUE(bytes);
        digest.update(*bytes);
    }
    EXPECT_EQ((*listed)[0]["package"]["sha256"], platform::toHex(digest.finish())) << "the file the digest names";
    EXPECT_EQ((*listed)[0]["package"]["size"], fileSize);
}

} // namespace
} // namespace velkor::test
