/*
 * Runs the trailer tool's main function in-process on small stand-alone setup files and checks its
 * exit code and what it left on disk. After a success the trailer is read back with
 * readOverlayFrom, so writer and reader are tested against each other; after a refusal the file
 * must still hold its first bytes. In these cases exit 2 goes with arguments that are refused, and
 * exit 1 with a setup that is missing or already carries a trailer. The first two tests are
 * tables, with a new folder and setup for each row.
 */
#include "tools/append_trailer.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "setup/trailer.h"
#include "wire/server_url.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

// The space after \x90 is needed: a hexadecimal escape takes in every hexadecimal digit that
// follows, so "\x90a" would be read as one escape. The content is never run, only compared.
constexpr const char* program = "MZ\x90 a built setup";
// Keys of the form the server makes.
constexpr const char* key1 = "0123456789abcdef0123456789abcdef01234567";
// Differs from key1, so reading a key back shows that the one given was written.
constexpr const char* key2 = "fedcba9876543210fedcba9876543210fedcba98";

TEST(AppendTrailerTool, CommandLines) {
    // In args, "SETUP" stands for a built setup's path and "MISSING" for a path
    // where there is no file.
    const struct {
        const char* name;
        std::vector<std::string> args;
        // 0 when the trailer is written, 2 when the command line is refused, 1 when the line is
        // well formed but the setup is not there.
        int exitCode;
        // Rows that fail leave url and key out, which makes them null. A row with exit 0 must give
        // both, with "" where no key was passed.
        const char* url; // read back from the trailer when exitCode is 0
        const char* key;
        // Expected in the order written: items of the lists first, then single subjects. In the
        // row that mixes them, "CN=Vendor, O=Vendor, C=IL" is passed before the list "CN=B,CN=C"
        // yet comes out last, and it keeps its commas because only --allowed-signers splits at
        // them.
        SignerList signers;
    } cases[] = {
        {"switches after the path", {"SETUP", "--server-url", "https://support.example", "--enroll-key", key1}, 0,
         "https://support.example", key1},
        {"switches before the path", {"--enroll-key", key2, "--server-url", "https://b.example", "SETUP"}, 0,
         "https://b.example", key2},
        {"switches around the path", {"-server-url=https://c.example", "SETUP", std::string("-enroll-key=") + key1}, 0,
         "https://c.example", key1},
        {"no key", {"SETUP", "--server-url", "https://d.example"}, 0, "https://d.example", ""},
        {"a path after --", {"--server-url", "https://e.example", "--", "SETUP"}, 0, "https://e.example", ""},
        {"no path", {"--server-url", "https://f.example"}, 2},
        {"no URL", {"SETUP", "--enroll-key", key1}, 2},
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
        {"an empty item", {"SETUP", "--server-url", "https://l.example", "--allowed-signers", "CN=A,,CN=B"}, 2},
        {"a trailing comma", {"SETUP", "--server-url", "https://l.example", "--allowed-signers", "CN=A,"}, 2},
        {"a control character", {"SETUP", "--server-url", "https://l.example", "--allowed-signer", "CN=A\nCN=B"}, 2},
        {"the switch without its list", {"SETUP", "--server-url", "https://l.example", "--allowed-signers"}, 2},
    };
    for (const auto& c : cases) {
        // A new folder for each row: a setup that got its trailer in one row would be refused in
        // the next.
        test::TempDir dir;
        const auto setup = dir.file("VelkorDrivers-Setup.exe");
        ASSERT_TRUE(platform::writeFile(setup, program));
        // The table is constant, so the placeholders are replaced in a copy. Only a whole argument
        // equal to "SETUP" or "MISSING" is replaced.
        auto args = c.args;
        for (auto& arg : args) {
            if (arg == "SETUP") arg = setup;
            if (arg == "MISSING") arg = dir.file("missing.exe");
        }
        EXPECT_EQ(appendTrailerMain(args), c.exitCode) << c.name;
        if (c.exitCode != 0) {
            // An unreadable setup reads as "" and so fails this comparison too. In the row with
            // the missing path, the setup that was not named must be unchanged as well.
            EXPECT_EQ(platform::readFile(setup).value_or(""), program) << c.name << ": the setup was changed";
            // The row's null url and key must not reach the comparisons below.
            continue;
        }
        const auto overlay = readOverlayFrom(setup);
        // Checked first for the message: a trailer that cannot be read shows its reason here, next
        // to the fields that differ.
        EXPECT_EQ(overlay.Error, "") << c.name;
        EXPECT_EQ(overlay.ServerURL, c.url) << c.name;
        EXPECT_EQ(overlay.EnrollKey, c.key) << c.name;
        EXPECT_EQ(overlay.AllowedSigners, c.signers) << c.name;
    }
}

// What the agent would refuse once installed is refused here, with exit 2 and the
// setup untouched; what it accepts is written.
TEST(AppendTrailerTool, ChecksWhatItWrites) {
    // One byte over the longest signer accepted. The row that passes uses overLong.substr(1),
    // which has 1024 bytes, so the two rows stand on either side of the limit.
    const std::string overLong(1025, 'A');
    const struct {
        const char* name;
        std::vector<std::string> members; // after SETUP
        // No row expects 1: the setup is there and has no trailer, so a refusal can only come from
        // the arguments.
        int exitCode;
    } cases[] = {
        {"https", {"--server-url", "https://support.example:8443/base/"}, 0},
        {"http to 127.0.0.1", {"--server-url", "http://127.0.0.1:8080"}, 0},
        {"http to another loopback address", {"--server-url", "http://127.9.0.1"}, 0},
        {"http to [::1]", {"--server-url", "http://[::1]:8080"}, 0},
        {"http to localhost", {"--server-url", "http://LocalHost:8080"}, 0},
        {"a key of the server's form", {"--server-url", "https://a.example", "--enroll-key", key2}, 0},
        {"a signer of 1024 bytes", {"--server-url", "https://a.example", "--allowed-signer", overLong.substr(1)}, 0},
        {"a Hebrew subject", {"--server-url", "https://a.example", "--allowed-signer", "CN=ולקור בע\"מ"}, 0},
        {"http to another host", {"--server-url", "http://support.example"}, 2},
        {"http to a name that starts like loopback", {"--server-url", "http://127.0.0.1.evil.example"}, 2},
        {"http to a private address", {"--server-url", "http://10.0.0.5:8080"}, 2},
        {"no scheme", {"--server-url", "support.example"}, 2},
        {"ftp", {"--server-url", "ftp://x"}, 2},
        {"no host", {"--server-url", "https://"}, 2},
        {"only spaces", {"--server-url", "  "}, 2},
        {"an empty key", {"--server-url", "https://a.example", "--enroll-key", ""}, 2},
        {"a short key", {"--server-url", "https://a.example", "--enroll-key", std::string(key1).substr(2)}, 2},
        {"an upper-case key", {"--server-url", "https://a.example", "--enroll-key", "0123456789ABCDEF0123456789ABCDEF01234567"}, 2},
        {"a key with a space", {"--server-url", "https://a.example", "--enroll-key", std::string(key1) + " "}, 2},
        {"a key that is not hexadecimal", {"--server-url", "https://a.example", "--enroll-key", "k1"}, 2},
        {"a bad key after a good one",
         {"--server-url", "https://a.example", "--enroll-key", key1, "--enroll-key", "k1"}, 2},
        {"an empty signer", {"--server-url", "https://a.example", "--allowed-signer", ""}, 2},
        {"an empty list", {"--server-url", "https://a.example", "--allowed-signers", ""}, 2},
        {"a signer over 1024 bytes", {"--server-url", "https://a.example", "--allowed-signer", overLong}, 2},
        {"a signer with a tab", {"--server-url", "https://a.example", "--allowed-signer", "CN=A\tB"}, 2},
        {"a signer with an escape", {"--server-url", "https://a.example", "--allowed-signers", "CN=\x1b[2JA"}, 2},
        {"a signer that is not UTF-8", {"--server-url", "https://a.example", "--allowed-signer", "CN=\xff"}, 2},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto setup = dir.file("VelkorDrivers-Setup.exe");
        ASSERT_TRUE(platform::writeFile(setup, program));
        // The path goes first and the row's switches follow; other positions of the path are
        // covered by the CommandLines test.
        std::vector<std::string> args{setup};
        args.insert(args.end(), c.members.begin(), c.members.end());
        EXPECT_EQ(appendTrailerMain(args), c.exitCode) << c.name;
        // Read once before the branch; a refused row must find exactly the bytes written above,
        // with nothing appended.
        const auto written = platform::readFile(setup).value_or("");
        if (c.exitCode != 0) {
            EXPECT_EQ(written, program) << c.name << ": the setup was changed";
        } else {
            EXPECT_EQ(readOverlayFrom(setup).Error, "") << c.name;
            // Applies the URL check from wire/server_url.h to what was read back, so the tool
            // cannot accept a URL that this check turns down.
            EXPECT_TRUE(allowedServerURL(readOverlayFrom(setup).ServerURL)) << c.name;
        }
    }
}

TEST(AppendTrailerTool, RefusesASetupThatCarriesATrailer) {
    test::TempDir dir;
    const auto setup = dir.file("VelkorDrivers-Setup.exe");
    ASSERT_TRUE(platform::writeFile(setup, program));
    // An assertion that ends the test, since the second call proves nothing unless the first one
    // wrote a trailer.
    ASSERT_EQ(appendTrailerMain({setup, "--server-url", "https://first.example"}), 0);
    // Exit 1, not 2: these arguments are as good as the first ones, and only the state of the
    // setup differs.
    EXPECT_EQ(appendTrailerMain({setup, "--server-url", "https://second.example"}), 1);
    // The first URL is still the one read, so the refused call neither replaced the trailer nor
    // put another one after it.
    EXPECT_EQ(readOverlayFrom(setup).ServerURL, "https://first.example");
}

} // namespace
} // namespace velkor
