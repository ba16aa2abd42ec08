// The catalogue's matching and visibility, and package downloads, through the
// protocol.

#include <set>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "server/catalogue/request_keys.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

// The machine m-1 belongs to the tenant acme and asks for everything through the protocol. The
// packages are laid out so that each shows one rule: limits by tenant, withdrawal, letter case and
// spaces around an offered ID.
class Catalogue : public ServerTest {
protected:
    void SetUp() override {
        token = enrolled(tenantWithKey("acme"), "m-1");
        (void)tenantWithKey("other");
        add("Intel LAN", {"PCI\\VEN_8086&DEV_1234"});
        add("Logitech", {"usb\\vid_046d"});
        // The helper add passes --everyone for all packages, yet this one must stay hidden from
        // acme: a named tenant limits the package all the same.
        add("Realtek for other", {"PCI\\VEN_10EC"}, {"--tenant", "other"});
        // Offers the same hardware ID as the package above, so the tenant limit alone decides
        // which of the two acme sees.
        add("Realtek for acme", {"PCI\\VEN_10EC"}, {"--tenant", "acme", "--tenant", "other"});
        const auto withdrawn = add("Withdrawn", {"ACPI\\ABC0001"});
        ASSERT_EQ(run({"package", "withdraw", std::to_string(withdrawn)}).Code, 0);
        // The spaces are part of what is typed; the matching table expects them to be trimmed.
        add("Audio", {"  HDAUDIO\\FUNC_01  "});
    }

    std::int64_t add(const std::string& name, const std::vector<std::string>& hwids,
                     const std::vector<std::string>& extra = {}) {
        const auto file = dir.file(name + ".exe");
        // The content is derived from the name, so a test can work out the digest and size of a
        // package without reading the file.
        EXPECT_TRUE(platform::writeFile(file, "installer of " + name));
        std::vector<std::string> args = {"package", "add", file, "--name", name, "--class", "NET",
                                         "--version", "2.0", "--type", "exe", "--args", "-s --quiet", "--everyone"};
        for (const auto& id : hwids) args.insert(args.end(), {"--hwid", id});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto ran = run(args);
        EXPECT_EQ(ran.Code, 0) << ran.Err;
        // The command prints the new ID first, and atoll reads the leading digits and ignores what
        // follows.
        ids[name] = std::atoll(ran.Out.c_str());
        return ids[name];
    }

    json::Value catalogue(const json::Value& hwids) {
        // The value is sent as it is, so a test can also send null or an empty array instead of a
        // list.
        const auto answer = send("POST", "/api/catalog.php", json::write(json::Value{{"hwids", hwids}}), "m-1", token);
        EXPECT_TRUE(answer.OK) << answer.Error;
        return answer.Body["packages"];
    }

    std::set<std::string> names(const json::Value& packages) {
        // A set ignores order and repetition, so the tests using it check which packages are
        // offered, not how often or in what sequence.
        std::set<std::string> found;
        for (const auto& p : packages) found.insert(p["name"]);
        return found;
    }

    std::string token;
    // Filled by add under the package's name, because the server chooses the IDs.
    std::map<std::string, std::int64_t> ids;
};
VELKOR_ON_BOTH_ENGINES(Catalogue);

TEST_P(Catalogue, MatchingTable) {
    struct Case {
        json::Value hwids;
        std::set<std::string> offered;
    };
    // An offered ID matches a device ID that equals it, or that starts with it and goes on with
    // "&" or "\", whatever the letter case. PCI\VEN_8086&DEV_1234 therefore matches when
    // &SUBSYS_00011028 follows, but not DEV_12345, where the next character is 5. A null or empty
    // list asks for everything the tenant may see, which leaves out the withdrawn package and the
    // one for other.
    const std::vector<Case> cases = {
        {{"PCI\\VEN_8086&DEV_1234&SUBSYS_00011028"}, {"Intel LAN"}},   // continues with "&"
        {{"PCI\\VEN_8086&DEV_1234"}, {"Intel LAN"}},                   // equal
        {{"PCI\\VEN_8086&DEV_12345"}, {}},                             // continues otherwise
        {{"pci\\ven_8086&dev_1234&rev_03"}, {"Intel LAN"}},            // letter case
        {{"USB\\VID_046D&PID_C52B"}, {"Logitech"}},
        {{"USB\\VID_046D\\5&2A"}, {"Logitech"}},                       // continues with "\"
        {{"PCI\\VEN_10EC&DEV_8168"}, {"Realtek for acme"}},            // tenant limits
        {{"ACPI\\ABC0001"}, {}},                                       // withdrawn
        {{"HDAUDIO\\FUNC_01&VEN_10EC"}, {"Audio"}},                    // offered IDs are trimmed
        {{"PCI\\VEN_8086", "USB\\VID_046D&PID_1"}, {"Logitech"}},      // a device ID shorter than the offer
        {{"PCI\\VEN_8086&DEV_1234&&&\\\\&"}, {"Intel LAN"}},            // separators after separators
        {{"PCI\\VEN_8086&DEV_1234\\&\\"}, {"Intel LAN"}},
        {{"&&&&", "\\\\", "&\\&\\"}, {}},                              // nothing but separators
        {{"\\PCI\\VEN_8086&DEV_1234"}, {}},                           // a separator before the offer
        {{"PCI&VEN_8086&DEV_1234"}, {}},                               // another separator inside it
        {nullptr, {"Intel LAN", "Logitech", "Realtek for acme", "Audio"}},
        {json::Value::array(), {"Intel LAN", "Logitech", "Realtek for acme", "Audio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwids.dump());
        EXPECT_EQ(names(catalogue(c.hwids)), c.offered);
    }
}

// Each bound of a request, met exactly and passed by one: met, the request is
// answered as any other; passed, it is refused with a text for the agent's user.
TEST_P(Catalogue, BoundsOfARequestTable) {
    const std::string offer = "PCI\\VEN_8086&DEV_1234";
    // The offer has 21 characters and the "&" is one more, so a size of 30 adds 8 letters: 21 + 1
    // + 8 = 30. The result still matches Intel LAN, and size must be at least 22 or the
    // subtraction wraps around.
    const auto longId = [&](std::size_t size) { return offer + "&" + std::string(size - offer.size() - 1, 'x'); };
    // offer's three keys, then one more for each "&k", up to keys (three or more)
    const auto splitId = [&](std::size_t keys) {
        // The offer's keys are PCI, PCI\VEN_8086 and the whole of it, one for each place where it
        // can be cut. For five keys the loop runs with k = 4 and 5 and appends "&k" twice.
        std::string id = offer;
        for (std::size_t k = 4; k <= keys; ++k) id += "&k";
        return id;
    };
    const auto many = [](std::size_t n, const std::string& id) {
        json::Value ids = json::Value::array();
        for (std::size_t i = 0; i < n; ++i) ids.push_back(id);
        return ids;
    };
    // All of the keys counted, the same ones too: the bound is on the work asked for.
    const auto keyed = [&](std::size_t keys) {
        // Whole IDs at the limit first, then one for the rest. Were the limit 8, 20 keys would
        // make two IDs of 8 and one of 4. A rest of one or two still adds the offer's three keys,
        // so the total is never below the number asked for.
        auto ids = many(keys / maxKeysPerHwid, splitId(maxKeysPerHwid));
        if (keys % maxKeysPerHwid != 0) ids.push_back(splitId(keys % maxKeysPerHwid));
        return ids;
    };
    struct Case {
        std::string name;
        json::Value hwids;
        std::string refusal; // empty: answered, offering Intel LAN
    };
    // Bounds are tested from both sides, so a limit moved by one in the server fails a row. The
    // 40,000 "&" break the limit on length and the one on keys, and the text expected shows that
    // length is checked first. Two rows put a valid ID beside the bad one: a single bad ID refuses
    // the whole request.
    const std::vector<Case> cases = {
        {"as many IDs as taken", many(maxHwids, offer), ""},
        {"one ID more", many(maxHwids + 1, offer), "נשלחו יותר מדי מזהי חומרה."},
        {"an ID as long as taken", {longId(maxHwidLength)}, ""},
        {"a byte longer", {"USB\\VID_1", longId(maxHwidLength + 1)}, "מזהה חומרה שנשלח ארוך מדי."},
        {"an ID of 40 KB of \"&\"", {std::string(40000, '&')}, "מזהה חומרה שנשלח ארוך מדי."},
        {"an ID with as many keys as taken", {splitId(maxKeysPerHwid)}, ""},
        {"a key more", {splitId(maxKeysPerHwid + 1)}, "מזהה חומרה שנשלח מחולק ליותר מדי חלקים."},
        {"an ID of \"&\" with a key more", {std::string(maxKeysPerHwid + 1, '&'), offer},
         "מזהה חומרה שנשלח מחולק ליותר מדי חלקים."},
        {"as many keys in all as taken", keyed(maxKeysPerRequest), ""},
        {"a key more in all", keyed(maxKeysPerRequest + 1), "מזהי החומרה שנשלחו מחולקים ליותר מדי חלקים."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = send("POST", "/api/catalog.php", json::write(json::Value{{"hwids", c.hwids}}), "m-1", token);
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.Status, 200) << answer.Error;
            // Even at the limits the answer must be the normal one, so the long or much divided
            // IDs still match, and repeated IDs offer the package once.
            EXPECT_EQ(names(answer.Body["packages"]), std::set<std::string>{"Intel LAN"});
        } else {
            EXPECT_EQ(answer.Status, 400);
            EXPECT_FALSE(answer.OK);
            EXPECT_EQ(answer.Error, c.refusal);
        }
    }
}

TEST_P(Catalogue, AnswerCarriesEveryMemberTheClientReads) {
    const auto packages = catalogue({"PCI\\VEN_8086&DEV_1234"});
    ASSERT_EQ(packages.size(), 1u);
    const std::string content = "installer of Intel LAN";
    // Compared as a whole object, so an extra member fails the test as much as a missing or
    // renamed one. The importance is empty because add does not pass that option.
    const json::Value expected = {{"id", ids["Intel LAN"]},
                                  {"name", "Intel LAN"},
                                  {"cls", "NET"},
                                  {"version", "2.0"},
                                  {"importance", ""},
                                  {"type", "exe"},
                                  {"args", "-s --quiet"},
                                  {"sha256", platform::toHex(platform::sha256(content))},
                                  {"size", content.size()},
                                  {"hwids", {"PCI\\VEN_8086&DEV_1234"}}};
    EXPECT_EQ(packages[0], expected);
}

TEST_P(Catalogue, WithdrawnPackageLeavesTheNextAnswer) {
    // Shows that the package was offered before, so its absence below is the work of the
    // withdrawal.
    ASSERT_EQ(names(catalogue({"USB\\VID_046D"})), std::set<std::string>{"Logitech"});
    ASSERT_EQ(run({"package", "withdraw", std::to_string(ids["Logitech"])}).Code, 0);
    EXPECT_TRUE(names(catalogue({"USB\\VID_046D"})).empty());
    // An unknown ID is an error and not a withdrawal that does nothing.
    EXPECT_EQ(run({"package", "withdraw", "999"}).Code, 1);
}

TEST_P(Catalogue, DownloadsTable) {
    struct Case {
        std::string target;
        int status;
    };
    // Another tenant's package, a withdrawn one and an unknown ID all give the same 404, so the
    // answer does not reveal which of them exist. 400 is for an ID that is missing or not a
    // number; 1x must not be read as 1.
    const std::vector<Case> cases = {
        {"/api/package.php?id=" + std::to_string(ids["Intel LAN"]), 200},
        {"/api/package.php?id=" + std::to_string(ids["Realtek for acme"]), 200},
        {"/api/package.php?id=" + std::to_string(ids["Realtek for other"]), 404},
        {"/api/package.php?id=" + std::to_string(ids["Withdrawn"]), 404},
        {"/api/package.php?id=999", 404},
        {"/api/package.php?id=1x", 400},
        {"/api/package.php", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = send("GET", c.target, "", "m-1", token);
        EXPECT_EQ(answer.Status, c.status);
        if (c.status != 200) continue;
        // The answer names a file to send instead of carrying its bytes, so the content is read
        // from that path.
        auto bytes = platform::readFile(answer.File);
        ASSERT_TRUE(bytes);
        const auto listed = catalogue(nullptr);
        bool matched = false;
        for (const auto& p : listed) {
            // The "=" in front makes the whole number count: a target ending in =11 also ends in
            // 1, but not in =1.
            if (c.target.ends_with("=" + std::to_string(p["id"].get<std::int64_t>()))) {
                matched = p["sha256"] == platform::toHex(platform::sha256(*bytes));
            }
        }
        EXPECT_TRUE(matched) << "the file is the one the digest names";
    }
}

TEST_P(Catalogue, BadPackagesAreRefusedAndTheStoreKeepsOneCopyOfEqualFiles) {
    const auto file = dir.file("same.exe");
    ASSERT_TRUE(platform::writeFile(file, "same bytes"));
    const std::vector<std::string> good = {"package", "add", file, "--name", "N", "--class", "NET", "--version", "1",
                                           "--type", "zip", "--hwid", "PCI\\VEN_1"};
    ASSERT_EQ(run(good).Code, 0);
    // The same file is added a second time on purpose: equal content is no error, and both
    // packages share the path that their digest gives in the store.
    ASSERT_EQ(run(good).Code, 0);
    const auto digest = platform::toHex(platform::sha256("same bytes"));
    EXPECT_TRUE(platform::fileSize(store->pathOf(digest)));

    // Each pair spoils one thing in a command that has just succeeded, so the refusal comes from
    // that option.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"--type", "msi"}, {"--importance", "urgent"}, {"--hwid", " "}, {"--tenant", "nobody"}};
    for (const auto& [option, value] : bad) {
        auto args = good;
        // The good arguments end with the hardware ID and its value, and these two are cut off
        // first. Otherwise the blank ID would be a second one beside a valid ID.
        if (option == "--hwid") args.resize(args.size() - 2); // the only hardware ID becomes blank
        args.insert(args.end(), {option, value});
        const auto ran = run(args);
        EXPECT_EQ(ran.Code, 1) << option << " " << value;
        EXPECT_FALSE(ran.Err.empty());
    }
    // The options are otherwise complete, so it is the absent file that makes the command fail.
    EXPECT_EQ(run({"package", "add", dir.file("missing.exe"), "--name", "N", "--class", "C", "--version", "1", "--type",
                   "exe", "--hwid", "X"})
                  .Code,
              1);
}

} // namespace
} // namespace velkor::test
