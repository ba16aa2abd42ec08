/*
 * Covers the settings file config.json, from its exact bytes to its use by several processes at
 * once. The text is handled in two forms: a fixed record, which drops keys it does not know, and a
 * map, which keeps them. Decoding returns no error; it keeps what it can read and leaves the rest
 * empty. The disk tests point ProgramData at a temporary directory before they load or save, since
 * the path is derived from it. Changes to a file that others write too go through updateConfig,
 * which reads, alters and stores as one step.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/temp_dir.h"

namespace velkor {
namespace {

TEST(ConfigFile, ApplicationFormByteForByte) {
    const Config full{"https://support.example/api", "k&<>", "machine", "token", "2"};
    EXPECT_EQ(encodeConfig(full), "{\n"
                                  "  \"serverUrl\": \"https://support.example/api\",\n"
                                  "  \"enrollKey\": \"k\\u0026\\u003c\\u003e\",\n"
                                  "  \"machineId\": \"machine\",\n"
                                  "  \"machineToken\": \"token\",\n"
                                  "  \"termsVersion\": \"2\"\n"
                                  "}");
    EXPECT_EQ(encodeConfig(Config{}), "{\n"
                                      "  \"serverUrl\": \"\",\n"
                                      "  \"enrollKey\": \"\",\n"
                                      "  \"machineId\": \"\",\n"
                                      "  \"machineToken\": \"\"\n"
                                      "}")
        << "the first four keys always, termsVersion only when set";
    // The address is normalized on writing too, not just on reading.
    EXPECT_TRUE(encodeConfig(Config{.ServerURL = " https://h/x// "}).starts_with("{\n  \"serverUrl\": \"https://h/x\","));
}

TEST(ConfigFile, AllowedSignersLastAndOnlyWhenSet) {
    const struct {
        const char* name;
        SignerList signers;
        const char* tail; // after "machineToken": "t"
    } cases[] = {
        {"none: the file of before", {}, "\n}"},
        {"one", {"CN=a"}, ",\n  \"allowedSigners\": [\n    \"CN=a\"\n  ]\n}"},
        {"several, escaped", {"0123456789abcdef0123456789abcdef01234567", "CN=V & V, C=IL"},
         ",\n  \"allowedSigners\": [\n    \"0123456789abcdef0123456789abcdef01234567\",\n"
         "    \"CN=V \\u0026 V, C=IL\"\n  ]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty list the key is absent, so the text closes right after machineToken.
        const Config config{.ServerURL = "https://s", .MachineToken = "t", .AllowedSigners = c.signers};
        const auto text = encodeConfig(config);
        EXPECT_EQ(text, std::string("{\n  \"serverUrl\": \"https://s\",\n  \"enrollKey\": \"\",\n  \"machineId\": \"\",\n"
                                    "  \"machineToken\": \"t\"") + c.tail);
        EXPECT_EQ(decodeConfig(text).AllowedSigners, c.signers);
    }
}

TEST(ConfigFile, AllowedSignersReading) {
    // A value that is no list gives no signers, but a wrong entry within a list keeps its place as
    // an empty text, so [1,"CN=a"] reads as two entries.
    const struct {
        const char* name;
        const char* text;
        SignerList want;
    } cases[] = {
        {"as the setup writes it", R"({"allowedSigners":["CN=a","CN=b"],"serverUrl":"https://s"})", {"CN=a", "CN=b"}},
        {"key in other case", R"({"ALLOWEDSIGNERS":["CN=a"]})", {"CN=a"}},
        {"null", R"({"allowedSigners":null})", {}},
        {"a text instead of a list", R"({"allowedSigners":"CN=a"})", {}},
        {"a bad entry still leaves a list", R"({"allowedSigners":[1,"CN=a"]})", {"", "CN=a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeConfig(c.text).AllowedSigners, c.want) << c.name;
}

TEST(ConfigFile, SetupMapKeepsValuesOfEveryType) {
    // The map holds JSON values and not strings, so the 8 comes back as a number and the list as a
    // list.
    const ConfigMap map{{"allowedSigners", json::Value::array({"CN=a", "CN=b"})}, {"port", 8}, {"serverUrl", "https://s"}};
    const auto text = encodeConfigMap(map);
    EXPECT_EQ(text, "{\n  \"allowedSigners\": [\n    \"CN=a\",\n    \"CN=b\"\n  ],\n  \"port\": 8,\n"
                    "  \"serverUrl\": \"https://s\"\n}");
    EXPECT_EQ(decodeConfigMap(text), map);
}

TEST(ConfigFile, SetupMapFormSortedByBytesKeepingUnknownKeys) {
    EXPECT_EQ(encodeConfigMap({}), "{}");
    // Z (0x5A) sorts before e (0x65) by byte value, so Zeta comes out ahead of enrollKey.
    const ConfigMap map{{"serverUrl", "https://s"}, {"machineToken", ""}, {"enrollKey", "k"}, {"Zeta", "z"}, {"extra", "&"}};
    EXPECT_EQ(encodeConfigMap(map), "{\n"
                                    "  \"Zeta\": \"z\",\n"
                                    "  \"enrollKey\": \"k\",\n"
                                    "  \"extra\": \"\\u0026\",\n"
                                    "  \"machineToken\": \"\",\n"
                                    "  \"serverUrl\": \"https://s\"\n"
                                    "}");
    EXPECT_EQ(decodeConfigMap(encodeConfigMap(map)), map);
}

TEST(ConfigFile, SetupMapReadingKeepsWhatDecoded) {
    EXPECT_TRUE(decodeConfigMap("not json").empty());
    EXPECT_TRUE(decodeConfigMap("[\"a\"]").empty());
    const auto partial = decodeConfigMap(R"({"serverUrl":"https://s","port":8,"machineId":"m"})");
    EXPECT_EQ(partial.at("serverUrl"), "https://s");
    EXPECT_EQ(partial.at("machineId"), "m");
}

TEST(ConfigFile, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        Config want;
    };
    const Case cases[] = {
        {"exact keys", R"({"serverUrl":"https://s","enrollKey":"k","machineId":"m","machineToken":"t","termsVersion":"1"})",
         {"https://s", "k", "m", "t", "1"}},
        {"case variants", R"({"SERVERURL":"https://s","EnrollKey":"k","machineid":"m"})", {"https://s", "k", "m", "", ""}},
        {"exact wins over variant", R"({"ServerUrl":"https://a","serverUrl":"https://b"})", {"https://b", "", "", "", ""}},
        {"wrong types stay empty", R"({"serverUrl":5,"enrollKey":"k","machineId":null,"machineToken":["t"]})",
         {"", "k", "", "", ""}},
        {"unknown keys ignored", R"({"other":"x","machineId":"m"})", {"", "", "m", "", ""}},
        {"url trimmed", R"({"serverUrl":"  https://s/x //  "})", {"https://s/x ", "", "", "", ""}},
        {"url trailing slashes", R"({"serverUrl":" https://s/x//"})", {"https://s/x", "", "", "", ""}},
        {"escaped ampersand", R"({"enrollKey":"a\u0026b"})", {"", "a&b", "", "", ""}},
        {"invalid json", R"({"serverUrl":"https://s")", {}},
        {"empty file", "", {}},
        {"not an object", R"(["https://s"])", {}},
    };
    for (const auto& c : cases) {
        const auto got = decodeConfig(c.text);
        // Comparing the encoded texts covers the fields that the file carries and prints them on a
        // mismatch.
        EXPECT_EQ(encodeConfig(got), encodeConfig(c.want)) << c.name;
    }
}

// Gives each test its own ProgramData, with the VelkorDrivers directory already made but no
// config.json in it.
class ConfigOnDisk : public testing::Test {
protected:
    test::TempDir programData;
    // Has to be declared after programData, whose path it needs. Members are destroyed in reverse
    // order, so this guard ends before the directory object does.
    test::ScopedEnv env{"ProgramData", programData.path().c_str()};
    std::string dir = platform::joinPath(programData.path(), "VelkorDrivers");
    std::string path = platform::joinPath(dir, "config.json");

    void SetUp() override { ASSERT_TRUE(platform::createDirectories(dir)); }
};

TEST_F(ConfigOnDisk, MissingFileLoadsEmpty) {
    EXPECT_EQ(configPath(), path);
    EXPECT_EQ(encodeConfig(loadConfig()), encodeConfig(Config{}));
}

TEST_F(ConfigOnDisk, SaveWritesExactBytesAndDropsUnknownKeys) {
    // Written as raw text, because saveConfig would not produce the unknown key or the untrimmed
    // address that the load has to deal with.
    ASSERT_TRUE(platform::writeFile(path, R"({"serverUrl":" https://s/ ","extra":"x","machineId":"m"})"));
    auto config = loadConfig();
    EXPECT_EQ(config.ServerURL, "https://s");
    config.MachineToken = "t&";
    ASSERT_TRUE(saveConfig(config));
    EXPECT_EQ(platform::readFile(path).value_or(""), "{\n"
                                                     "  \"serverUrl\": \"https://s\",\n"
                                                     "  \"enrollKey\": \"\",\n"
                                                     "  \"machineId\": \"m\",\n"
                                                     "  \"machineToken\": \"t\\u0026\"\n"
                                                     "}");
    EXPECT_EQ(loadConfig().MachineToken, "t&");
}

// The application never sets the list, but it rewrites the file (terms, machine
// identity, token): each rewrite carries the setup's list along.
TEST_F(ConfigOnDisk, RewritesCarryTheSetupsList) {
    ASSERT_TRUE(platform::writeFile(path, R"({"allowedSigners":["CN=a, O=a","0123456789abcdef0123456789abcdef01234567"],)"
                                          R"("serverUrl":"https://s"})"));
    const SignerList want{"CN=a, O=a", "0123456789abcdef0123456789abcdef01234567"};
    // Both ways of rewriting, updateConfig here and a load followed by a save below, must pass the
    // list on.
    ASSERT_TRUE(updateConfig([](Config& c) { c.MachineToken = "t"; }));
    EXPECT_EQ(loadConfig().AllowedSigners, want);
    ASSERT_TRUE(saveConfig(loadConfig()));
    EXPECT_EQ(loadConfig().AllowedSigners, want);
    EXPECT_EQ(loadConfig().MachineToken, "t");
}

TEST_F(ConfigOnDisk, ConcurrentSavesNeverExposeAPartialFile) {
    const Config a{"https://a", "key-a", "id", "token-a", ""};
    // Far longer than the key in a, so the two files differ greatly in length and a mixture of
    // them would match neither.
    const Config b{"https://b", std::string(4096, 'b'), "id", "token-b", "7"};
    const auto wantA = encodeConfig(a);
    const auto wantB = encodeConfig(b);
    ASSERT_TRUE(saveConfig(a));
    std::atomic<int> bad{0};
    {
        // Both threads join at the end of this block, so the count is final when it is checked.
        std::jthread writer([&] {
            for (int i = 0; i < 200; ++i) (void)saveConfig(i % 2 ? a : b);
        });
        std::jthread reader([&] {
            for (int i = 0; i < 200; ++i) {
                // Broken JSON decodes to the empty record, and a missing file loads as one.
                // Neither encodes to wantA or wantB, so a reader that catches such a moment raises
                // the count.
                const auto seen = encodeConfig(loadConfig());
                if (seen != wantA && seen != wantB) ++bad;
            }
        });
    }
    EXPECT_EQ(bad, 0);
}

// Adds one to the number held in the field args[0] ("enrollKey" or "termsVersion")
// of config.json, args[1] times, each through updateConfig.
VELKOR_CHILD(count_in_config) {
    const bool key = args.at(0) == "enrollKey";
    for (int i = 0; i < std::stoi(args.at(1)); ++i) {
        auto stored = updateConfig([&](Config& c) {
            // A reference, so the assignment lands in the record that updateConfig then stores.
            // The old number must be read inside the callback: one read earlier could be outdated
            // by another process, and that process's update would be lost.
            auto& field = key ? c.EnrollKey : c.TermsVersion;
            // An empty field counts as 0, so the first round stores "1".
            field = std::to_string((field.empty() ? 0 : std::stoi(field)) + 1);
        });
        // A nonzero exit lets the parent tell a failed update from a lost one.
        if (!stored) return 3;
    }
    return 0;
}

// Several processes each change their own field at once, over and over: no
// update is lost, and neither field reverts the other's (the whole-record save of
// a copy read earlier lost both).
TEST(ConfigFile, UpdatesFromSeveralProcessesAllLand) {
    test::TempDir programData;
    // Set before the children start, since they find config.json through the same variable.
    test::ScopedEnv env("ProgramData", programData.path().c_str());
    ASSERT_TRUE(saveConfig(Config{.ServerURL = "https://kept", .MachineToken = "t"}));
    constexpr int rounds = 25;
    // Each field appears twice: two children compete for the same number while the other two
    // change its neighbour in the same file.
    const char* fieldsOfChildren[] = {"enrollKey", "termsVersion", "enrollKey", "termsVersion"};
    {
        // Leaving this block joins the threads, and each waits for its child, so the load below
        // comes after the last update.
        std::vector<std::jthread> children;
        for (const char* field : fieldsOfChildren) {
            // Captured by value, because the loop variable changes while the threads run.
            children.emplace_back([field] {
                auto exit = platform::runChild(Context::background(),
                                               {.program = test::selfPath(),
                                                .args = test::childArgs("count_in_config", {field, std::to_string(rounds)})});
                EXPECT_TRUE(exit && exit->exitCode == 0) << field;
            });
        }
    }
    const auto stored = loadConfig();
    // Two children of 25 rounds each give 50; a lost update would leave less.
    EXPECT_EQ(stored.EnrollKey, std::to_string(2 * rounds));
    EXPECT_EQ(stored.TermsVersion, std::to_string(2 * rounds));
    EXPECT_EQ(stored.ServerURL, "https://kept");
    EXPECT_EQ(stored.MachineToken, "t");
}

TEST(ConfigFile, UpdateChangesOnlyWhatItIsGivenAndReturnsTheStoredRecord) {
    test::TempDir programData;
    test::ScopedEnv env("ProgramData", programData.path().c_str());
    ASSERT_TRUE(saveConfig(Config{.ServerURL = "https://a", .EnrollKey = "k", .MachineID = "m"}));
    // The callback gets the stored record and not a blank one, so the fields it leaves alone
    // survive.
    auto stored = updateConfig([](Config& c) { c.TermsVersion = "v"; });
    ASSERT_TRUE(stored);
    EXPECT_EQ(encodeConfig(*stored), encodeConfig(Config{.ServerURL = "https://a", .EnrollKey = "k", .MachineID = "m", .TermsVersion = "v"}));
    EXPECT_EQ(encodeConfig(loadConfig()), encodeConfig(*stored));
}

} // namespace
} // namespace velkor
