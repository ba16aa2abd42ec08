/*
 * Tests how machineID settles on an identifier: a value in the given config wins, then one already
 * saved in the config file, then the first GUID that the reg tool prints, and last a random one.
 * The result goes into the given config and, when newly made, into the file. A fake reg records
 * its calls and answers from FAKE_REG_OUTPUT and FAKE_REG_EXIT, while a temporary ProgramData
 * keeps each test's saved config apart.
 */
#include "app/remote/identity.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

class MachineId : public testing::Test {
protected:
    test::TempDir programData;
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    test::FakeTools tools;
    void SetUp() override { tools.install("reg"); }
};

TEST_F(MachineId, StoredValueIsUsedUnchanged) {
    Config config{.MachineID = "ABC"};
    EXPECT_EQ(machineID(Context::background(), config), "ABC");
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(loadConfig().MachineID, "") << "nothing saved";
}

TEST_F(MachineId, FirstGuidOfTheRegistryOutputInLowerCase) {
    // Two GUIDs show that the first one counts, and its capitals show the change to lower case.
    test::ScopedEnv out("FAKE_REG_OUTPUT",
                        "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                        "    MachineGuid    REG_SZ    0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\r\n"
                        "    Other    REG_SZ    11111111-2222-3333-4444-555555555555\r\n");
    // The copy in memory is older than the file, which another writer changed since.
    ASSERT_TRUE(saveConfig(Config{.ServerURL = "https://newer", .TermsVersion = "v"}));
    Config config{.ServerURL = "https://s"};
    EXPECT_EQ(machineID(Context::background(), config), "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_EQ(config.MachineID, "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{
                                 {"reg", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"}}));
    const auto saved = loadConfig();
    EXPECT_EQ(saved.MachineID, config.MachineID);
    EXPECT_EQ(saved.ServerURL, "https://newer") << "only the identifier is written";
    EXPECT_EQ(saved.TermsVersion, "v");
}

TEST_F(MachineId, OneStoredMeanwhileByAnotherProcessIsTaken) {
    // A valid GUID is on offer here, so getting "stored-first" shows that the saved identifier
    // wins over the registry's.
    test::ScopedEnv out("FAKE_REG_OUTPUT", "MachineGuid REG_SZ 11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(saveConfig(Config{.MachineID = "stored-first"}));
    Config stale; // read before the other process stored its identifier
    EXPECT_EQ(machineID(Context::background(), stale), "stored-first");
    EXPECT_EQ(stale.MachineID, "stored-first");
    EXPECT_EQ(loadConfig().MachineID, "stored-first");
}

TEST_F(MachineId, RandomFallbackIsSavedAndReused) {
    // Two ways for the registry to fail: reg exits with 1, or it exits with 0 but prints a value
    // that is no GUID.
    for (const auto& [output, code] : {std::pair{"ERROR: The system was unable to find the specified value.", "1"},
                                       std::pair{"MachineGuid REG_SZ not-a-guid", "0"}}) {
        test::ScopedEnv out("FAKE_REG_OUTPUT", output);
        test::ScopedEnv exit("FAKE_REG_EXIT", code);
        Config config;
        const auto id = machineID(Context::background(), config);
        // 32 hex digits without dashes, where a registry GUID has 36 characters.
        ASSERT_EQ(id.size(), 32u) << output;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        Config again = loadConfig();
        // Counted just before the second call, so an unchanged number shows that it ran no tool.
        const auto calls = tools.calls().size();
        EXPECT_EQ(machineID(Context::background(), again), id);
        EXPECT_EQ(tools.calls().size(), calls) << "the stored value needs no tool";
        // Clears the saved identifier; otherwise the next round would be given this one and not
        // reach its own fallback.
        ASSERT_TRUE(saveConfig(Config{}));
    }
}

TEST(RandHex, LengthAndAlphabet) {
    EXPECT_EQ(randHex(0), "");
    const auto a = randHex(16);
    // The argument counts bytes, and each byte gives two hex digits: 16 make 32.
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(randHex(16), a);
}

} // namespace
} // namespace velkor
