#include "tools/append_trailer.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "setup/trailer.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

constexpr const char* program = "MZ\x90 a built setup";

TEST(AppendTrailerTool, CommandLines) {
    // In args, "SETUP" stands for a built setup's path and "MISSING" for a path
    // where there is no file.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* url; // read back from the trailer when exitCode is 0
        const char* key;
        SignerList signers;
    } cases[] = {
        {"switches after the path", {"SETUP", "--server-url", "https://support.example", "--enroll-key", "k1"}, 0,
         "https://support.example", "k1"},
        {"switches before the path", {"--enroll-key", "k2", "--server-url", "https://b.example", "SETUP"}, 0,
         "https://b.example", "k2"},
        {"switches around the path", {"-server-url=https://c.example", "SETUP", "-enroll-key=k3"}, 0, "https://c.example",
         "k3"},
        {"no key", {"SETUP", "--server-url", "https://d.example"}, 0, "https://d.example", ""},
        {"a path after --", {"--server-url", "https://e.example", "--", "SETUP"}, 0, "https://e.example", ""},
        {"no path", {"--server-url", "https://f.example"}, 2},
        {"no URL", {"SETUP", "--enroll-key", "k"}, 2},
        {"an empty URL", {"SETUP", "--server-url", ""}, 2},
        {"a switch without its value", {"SETUP", "--server-url"}, 2},
        {"an unknown switch", {"SETUP", "--server-url", "https://g.example", "--force"}, 2},
        {"two paths", {"SETUP", "SETUP", "--server-url", "https://h.example"}, 2},
        {"help", {"-h"}, 2},
        {"a missing setup", {"MISSING", "--server-url", "https://i.example"}, 1},
        {"allowed signers, comma-separated and trimmed",
         {"SETUP", "--server-url", "https://j.example", "--allowed-signers",
          "0123456789abcdef0123456789abcdef01234567, CN=Vendor Ltd"},
         0, "https://j.example", "", {"0123456789abcdef0123456789abcdef01234567", "CN=Vendor Ltd"}},
        {"lists and single subjects add up in order",
         {"--allowed-signers=CN=A", "SETUP", "--server-url", "https://k.example", "--allowed-signer",
          "CN=Vendor, O=Vendor, C=IL", "--allowed-signers", "CN=B,CN=C"},
         0, "https://k.example", "", {"CN=A", "CN=B", "CN=C", "CN=Vendor, O=Vendor, C=IL"}},
        {"an empty item", {"SETUP", "--server-url", "https://l.example", "--allowed-signers", "CN=A,,CN=B"}, 1},
        {"a trailing comma", {"SETUP", "--server-url", "https://l.example", "--allowed-signers", "CN=A,"}, 1},
        {"a control character", {"SETUP", "--server-url", "https://l.example", "--allowed-signer", "CN=A\nCN=B"}, 1},
        {"the switch without its list", {"SETUP", "--server-url", "https://l.example", "--allowed-signers"}, 2},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto setup = dir.file("VelkorDrivers-Setup.exe");
        ASSERT_TRUE(platform::writeFile(setup, program));
        auto args = c.args;
        for (auto& arg : args) {
            if (arg == "SETUP") arg = setup;
            if (arg == "MISSING") arg = dir.file("missing.exe");
        }
        EXPECT_EQ(appendTrailerMain(args), c.exitCode) << c.name;
        if (c.exitCode != 0) {
            EXPECT_EQ(platform::readFile(setup).value_or(""), program) << c.name << ": the setup was changed";
            continue;
        }
        const auto overlay = readOverlayFrom(setup);
        EXPECT_EQ(overlay.Error, "") << c.name;
        EXPECT_EQ(overlay.ServerURL, c.url) << c.name;
        EXPECT_EQ(overlay.EnrollKey, c.key) << c.name;
        EXPECT_EQ(overlay.AllowedSigners, c.signers) << c.name;
    }
}

TEST(AppendTrailerTool, RefusesASetupThatCarriesATrailer) {
    test::TempDir dir;
    const auto setup = dir.file("VelkorDrivers-Setup.exe");
    ASSERT_TRUE(platform::writeFile(setup, program));
    ASSERT_EQ(appendTrailerMain({setup, "--server-url", "https://first.example"}), 0);
    EXPECT_EQ(appendTrailerMain({setup, "--server-url", "https://second.example"}), 1);
    EXPECT_EQ(readOverlayFrom(setup).ServerURL, "https://first.example");
}

} // namespace
} // namespace velkor
