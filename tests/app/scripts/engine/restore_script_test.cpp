// restore.ps1 through createRestorePoint on the real engine: the creation
// frequency is lifted for the run and put back, whatever happens.

#include <gtest/gtest.h>

#include "app/install/restore_point.h"
#include "app/scripts/engine/script_machine.h"
#include "common/datadir.h"
#include "platform/fs.h"

namespace velkor {
namespace {

using test::Calls;

constexpr const char* key = R"(HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\SystemRestore)";
constexpr const char* value = "SystemRestorePointCreationFrequency";

// The registry holding the frequency (nullptr: the value is absent).
std::string registryWith(const char* frequency) {
    std::string values = frequency == nullptr ? "{}"
                                              : std::string(R"({"SystemRestorePointCreationFrequency": {"type": "DWord", "value": )") +
                                                    frequency + "}}";
    return R"({"HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore": )" + values + "}";
}

using RestoreScript = test::ScriptMachine;

TEST_F(RestoreScript, FrequencyIsLiftedForThePointAndPutBack) {
    const struct {
        const char* name;
        const char* frequency;   // before the run; nullptr: absent
        const char* record;      // left by an interrupted run; nullptr: none
        const char* scenario;
        const char* error;       // nullptr: a restore point was made
        const char* after;       // nullptr: absent
    } cases[] = {
        {"machine's own setting", "720", nullptr, R"({"lastRestorePointMinutesAgo": 30})", nullptr, "720"},
        {"no setting", nullptr, nullptr, R"({"lastRestorePointMinutesAgo": 30})", nullptr, nullptr},
        {"a setting above 2^31", "-1", nullptr, "{}", nullptr, "-1"},
        {"interrupted run recorded a number", "0", "1440", "{}", nullptr, "1440"},
        {"interrupted run recorded no setting", "0", "absent", "{}", nullptr, nullptr},
        {"restore point refused", "720", nullptr,
         R"({"checkpointError": "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."})",
         "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.",
         "720"},
    };
    const auto recordPath = platform::joinPath(dataDir(), "restore_frequency.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIns.clearCalls();
        standIns.registry(registryWith(c.frequency));
        standIns.scenario(c.scenario);
        if (c.record != nullptr) {
            ASSERT_TRUE(platform::writeFile(recordPath, c.record));
        }
        auto made = createRestorePoint(Context::background());
        if (c.error == nullptr) {
            EXPECT_TRUE(made) << made.error().text();
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text(), c.error);
        }
        const auto values = standIns.registryNow().at(key);
        if (c.after == nullptr) {
            EXPECT_FALSE(values.contains(value)) << values.dump();
        } else {
            EXPECT_EQ(values.at(value).at("value").dump(), c.after);
        }
        EXPECT_FALSE(platform::fileSize(recordPath).has_value()) << "the record goes once the value is back";
        const auto calls = standIns.calls();
        const std::vector<std::string> lifted = {"New-ItemProperty", key, value, "DWord", "0"};
        const auto checkpoint = std::ranges::find_if(calls, [](const auto& call) { return call.at(0) == "Checkpoint-Computer"; });
        ASSERT_NE(checkpoint, calls.end());
        EXPECT_NE(std::ranges::find(calls.begin(), checkpoint, lifted), checkpoint) << "lifted before the point is asked for";
        EXPECT_EQ(checkpoint->back(), c.error == nullptr ? "created" : "failed");
        EXPECT_EQ(checkpoint->at(4), "MODIFY_SETTINGS");
    }
}

// A frequency that cannot be lifted fails the point; the record stays, so the
// next run puts back the machine's own setting.
TEST_F(RestoreScript, DeniedWriteFailsAndKeepsTheRecord) {
    standIns.registry(registryWith("720"));
    standIns.scenario(R"({"registryErrors": {"New-ItemProperty": "Requested registry access is not allowed."}})");
    auto made = createRestorePoint(Context::background());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "Requested registry access is not allowed.");
    EXPECT_EQ(platform::readFile(platform::joinPath(dataDir(), "restore_frequency.txt")).value_or(""), "720");
    for (const auto& call : standIns.calls()) EXPECT_NE(call.at(0), "Checkpoint-Computer");
}

} // namespace
} // namespace velkor
