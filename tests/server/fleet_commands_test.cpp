// Renaming and removing tenants and machines on the command line, what the panel
// and the agents see afterwards, and the keys' listing.

#include "platform/fs.h"
#include "panel_fixture.h"

namespace velkor::test {
namespace {

class FleetCommands : public Panel {
public:
    // A package offered to these tenants (none: to every tenant); returns its name.
    std::string packageFor(const std::string& name, const std::vector<std::string>& tenants) {
        const auto file = dir.file(name + ".exe");
        EXPECT_TRUE(platform::writeFile(file, "installer of " + name));
        std::vector<std::string> args = {"package", "add", file, "--name", name, "--class", "NET", "--version",
                                         "1.0", "--type", "exe", "--hwid", "PCI\\VEN_8086", "--everyone"};
        for (const auto& t : tenants) args.insert(args.end(), {"--tenant", t});
        const auto ran = run(args);
        EXPECT_EQ(ran.Code, 0) << ran.Err;
        return name;
    }

    // Each package's name, with what the listing says of it.
    std::map<std::string, json::Value> packages() {
        std::map<std::string, json::Value> byName;
        for (const auto& p : json::parse(run({"packages", "--json"}).Out).value_or(json::Value::array())) {
            byName[p["package"]["name"].get<std::string>()] = p;
        }
        return byName;
    }

    std::vector<std::string> tenantNames() {
        std::vector<std::string> names;
        for (const auto& t : json::parse(run({"tenant", "list", "--json"}).Out).value_or(json::Value::array())) {
            names.push_back(t["name"].get<std::string>());
        }
        return names;
    }

    std::int64_t rowsOfMachine(const std::string& table, const std::string& number) {
        return countOf("SELECT COUNT(*) FROM " + table + " WHERE machine = ?", {std::stoll(number)});
    }

    // The tenant of each key the panel lists to as.
    std::vector<std::string> keyTenants(const SignedIn& as) {
        std::vector<std::string> tenants;
        const auto listed = panel("GET", "/panel/api/keys", "", as.Token);
        for (const auto& k : listed.Body["keys"]) tenants.push_back(k["tenant"]);
        std::ranges::sort(tenants);
        return tenants;
    }

    std::string auditVerified() {
        const auto verified = run({"audit", "verify"});
        EXPECT_EQ(verified.Code, 0) << verified.Out << verified.Err;
        return verified.Out;
    }
};
VELKOR_ON_BOTH_ENGINES(FleetCommands);

TEST_P(FleetCommands, RefusalsTable) {
    const struct {
        std::vector<std::string> args;
        int code;
        std::string errPart;
    } cases[] = {
        {{"tenant", "rename", "acme"}, 2, "wrong number of arguments"},
        {{"tenant", "rename", "nobody", "new"}, 1, "no tenant named nobody"},
        {{"tenant", "rename", "acme", "beta"}, 1, "already a tenant named beta"},
        {{"tenant", "rename", "acme", " "}, 1, "1 to 100"},
        {{"tenant", "rename", "acme", "a\x1b[2Jb"}, 1, "control characters"},
        {{"tenant", "remove"}, 2, "wrong number of arguments"},
        {{"tenant", "remove", "nobody"}, 1, "no tenant named nobody"},
        {{"tenant", "remove", "acme"}, 1, "tenant acme has 1 machine; remove them first, or give --with-machines"},
        {{"machine", "remove", "nobody"}, 1, "no machine"},
        {{"machine", "remove", "#999"}, 1, "no machine"},
        {{"key", "list", "--tenant", "nobody"}, 1, "no tenant named nobody"},
        {{"key", "list", "extra"}, 2, "wrong number of arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto ran = run(c.args);
        EXPECT_EQ(ran.Code, c.code) << ran.Err;
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << ran.Err;
    }
    EXPECT_EQ(tenantNames(), (std::vector<std::string>{"acme", "beta"})) << "a refusal changes nothing";
}

TEST_P(FleetCommands, ARenamedTenantKeepsItsMachinesKeysAndTechnicians) {
    const auto key = tenantWithKey("gamma");
    ASSERT_EQ(run({"tenant", "rename", "acme", "  Acme Ltd  "}).Code, 0);
    EXPECT_EQ(tenantNames(), (std::vector<std::string>{"Acme Ltd", "beta", "gamma"}));
    EXPECT_EQ(run({"tenant", "add", "acme"}).Code, 0) << "the old name is free again";

    const auto dana = signIn("dana", "correct horse");
    const auto fleet = panel("GET", "/panel/api/fleet", "", dana.Token).Body;
    bool shown = false;
    for (const auto& m : fleet["machines"]) {
        if (m["hostname"] == "ACME-1") shown = m["tenant"] == "Acme Ltd";
    }
    EXPECT_TRUE(shown) << json::write(fleet);
    EXPECT_EQ(keyTenants(dana), (std::vector<std::string>{"Acme Ltd", "beta", "gamma"}));
    const auto eli = signIn("eli", "battery staple");
    EXPECT_EQ(hostnames(panel("GET", "/panel/api/fleet", "", eli.Token).Body), std::vector<std::string>{"ACME-1"})
        << "the technician's scope follows the tenant, not its name";
    EXPECT_FALSE(enrolled(key, "gamma-pc", "GAMMA-1").empty());
    ASSERT_EQ(run({"tenant", "rename", "gamma", "delta"}).Code, 0);
    EXPECT_FALSE(enrolled(key, "gamma-pc-2", "GAMMA-2").empty()) << "a key belongs to the tenant, not to its name";

    const auto audit = run({"audit", "list", "--limit", "1"}).Out;
    EXPECT_NE(audit.find("tenant rename\t{\"tenant\":\"delta\",\"was\":\"gamma\"}"), std::string::npos) << audit;
}

TEST_P(FleetCommands, ARemovedTenantTakesItsMachinesKeysAndOwnPackages) {
    const auto acmeKey = run({"key", "create", "--tenant", "acme"}).Out.substr(0, 40);
    const auto own = packageFor("Acme only", {"acme"});
    const auto shared = packageFor("Acme and beta", {"acme", "beta"});
    const auto everyone = packageFor("Everyone", {});
    const auto token = enrolled(acmeKey, "acme-pc-2", "ACME-2");
    ASSERT_EQ(run({"approval", "set", "--tenant", "acme", "wu:upd-a", "approved"}).Code, 0);

    const auto removed = run({"tenant", "remove", "acme", "--with-machines"});
    ASSERT_EQ(removed.Code, 0) << removed.Err;
    EXPECT_EQ(send("GET", "/api/jobs.php", "", "acme-pc-2", token).Status, 401) << "its tokens stop working";
    EXPECT_EQ(send("POST", "/api/enroll.php", json::write({{"enrollKey", acmeKey}, {"machineId", "new"},
                                                           {"hostname", "NEW"}})).Status,
              403)
        << "its keys enrol no one";
    EXPECT_EQ(tenantNames(), std::vector<std::string>{"beta"});
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM approvals"), 0);

    auto listed = packages();
    EXPECT_TRUE(listed[own]["withdrawn"].get<bool>()) << "offered to no one left, it would reach everyone";
    EXPECT_FALSE(listed[shared]["withdrawn"].get<bool>());
    EXPECT_EQ(listed[shared]["tenants"], json::Value(std::vector<std::string>{"beta"}));
    EXPECT_FALSE(listed[everyone]["withdrawn"].get<bool>());

    const auto audit = run({"audit", "list", "--limit", "1"}).Out;
    EXPECT_NE(audit.find("tenant remove\t{\"tenant\":\"acme\",\"machines\":2,\"keys\":2,\"withdrawnPackages\":[" +
                         std::to_string(listed[own]["package"]["id"].get<std::int64_t>()) + "]}\n"),
              std::string::npos)
        << audit;

    const auto dana = signIn("dana", "correct horse");
    const auto fleet = panel("GET", "/panel/api/fleet", "", dana.Token).Body;
    EXPECT_EQ(hostnames(fleet), std::vector<std::string>{"BETA-1"});
    EXPECT_EQ(fleet["tenants"], json::Value(std::vector<std::string>{"beta"}));
    EXPECT_EQ(keyTenants(dana), std::vector<std::string>{"beta"});
    const auto eli = signIn("eli", "battery staple");
    const auto eliFleet = panel("GET", "/panel/api/fleet", "", eli.Token);
    EXPECT_EQ(eliFleet.Status, 200);
    EXPECT_TRUE(hostnames(eliFleet.Body).empty()) << "a technician of it alone sees nothing";
    EXPECT_EQ(run({"tenant", "add", "acme"}).Code, 0) << "its name is free";
    (void)auditVerified();
}

TEST_P(FleetCommands, ATenantWithoutMachinesGoesWithoutTheFlag) {
    (void)tenantWithKey("empty");
    ASSERT_EQ(run({"tenant", "bootstrap", "empty", "on"}).Code, 0);
    ASSERT_EQ(run({"tenant", "remove", "empty"}).Code, 0);
    EXPECT_EQ(send("GET", "/api/bootstrap.php").Status, 403) << "its bootstrap key went with it";
    EXPECT_EQ(run({"tenant", "bootstrap", "beta", "on"}).Code, 0) << "and no longer holds the bootstrap";
}

TEST_P(FleetCommands, ARemovedMachineLosesItsTokenHistoryAndJobs) {
    const auto key = run({"key", "create", "--tenant", "acme"}).Out.substr(0, 40);
    const auto first = enrolled(key, "acme-pc-2", "ACME-2");
    ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"row-a"})), "acme-pc-2", first).OK);
    const auto older = numberOf("acme-pc-2");
    now += 4 * 60 * 60; // quiet long enough for a reinstall to take its place
    const auto second = enrolled(key, "acme-pc-2", "ACME-2");
    ASSERT_TRUE(send("POST", "/api/report.php", json::marshal(reportWith({"row-a", "row-b"})), "acme-pc-2", second).OK);
    const auto newer = numberOf("acme-pc-2");
    ASSERT_NE(older, newer);
    ASSERT_EQ(run({"job", "add", "--machine", "#" + newer, "--scan"}).Code, 0);
    ASSERT_GT(rowsOfMachine("driver_rows", newer), 0);

    ASSERT_EQ(run({"machine", "remove", "#" + older}).Code, 0) << "the one that replaced it stays";
    EXPECT_TRUE(send("GET", "/api/jobs.php", "", "acme-pc-2", second).OK);
    ASSERT_EQ(run({"machine", "remove", "acme-pc-2"}).Code, 0);
    EXPECT_EQ(send("GET", "/api/jobs.php", "", "acme-pc-2", second).Status, 401);
    for (const auto* table : {"jobs", "driver_history", "driver_rows"}) {
        EXPECT_EQ(rowsOfMachine(table, newer), 0) << table;
        EXPECT_EQ(rowsOfMachine(table, older), 0) << table;
    }
    EXPECT_EQ(run({"machine", "show", "#" + newer}).Code, 1);
    const auto audit = run({"audit", "list", "--limit", "1"}).Out;
    EXPECT_NE(audit.find("machine remove\t{\"machine\":\"acme-pc-2\",\"number\":" + newer), std::string::npos) << audit;
    const auto dana = signIn("dana", "correct horse");
    EXPECT_EQ(hostnames(panel("GET", "/panel/api/fleet", "", dana.Token).Body),
              (std::vector<std::string>{"ACME-1", "BETA-1"}));
    EXPECT_EQ(panel("GET", "/panel/api/machine?number=" + newer, "", dana.Token).Status, 404);
    EXPECT_FALSE(enrolled(key, "acme-pc-2", "ACME-2").empty()) << "it may enrol afresh";
}

TEST_P(FleetCommands, KeyListShowsWhatIsKeptOfEachKeyNeverTheKey) {
    const auto limited = run({"key", "create", "--tenant", "beta", "--max-uses", "1", "--expires-days", "2"}).Out;
    const auto quarantine = run({"key", "create", "--tenant", "beta", "--quarantine"}).Out;
    ASSERT_FALSE(enrolled(limited.substr(0, 40), "beta-pc-2", "BETA-2").empty());
    ASSERT_EQ(run({"key", "revoke", quarantine.substr(0, 40)}).Code, 0);
    now += 3 * 24 * 60 * 60;

    const auto all = run({"key", "list"});
    ASSERT_EQ(all.Code, 0) << all.Err;
    const auto betaOnly = run({"key", "list", "--tenant", "beta"}).Out;
    const auto json = run({"key", "list", "--tenant", "beta", "--json"});
    for (const auto& shown : {all.Out, betaOnly, json.Out}) {
        for (const auto& key : {limited, quarantine}) EXPECT_EQ(shown.find(key.substr(0, 40)), std::string::npos);
    }
    EXPECT_NE(all.Out.find("\tacme\t"), std::string::npos) << all.Out;
    EXPECT_EQ(betaOnly.find("\tacme\t"), std::string::npos) << betaOnly;
    EXPECT_NE(betaOnly.find("\tuses 1/1\tlast used 2027-01-15T08:00:00Z\texpired,used up\n"), std::string::npos)
        << betaOnly;
    EXPECT_NE(betaOnly.find("\texpires never\tuses 0\tlast used never\tquarantine,revoked\n"), std::string::npos)
        << betaOnly;

    const auto keys = json::parse(json.Out);
    ASSERT_TRUE(keys && keys->size() == 3) << json.Out;
    const auto& newest = (*keys)[0];
    EXPECT_EQ(newest["tenant"], "beta");
    EXPECT_TRUE(newest["quarantine"].get<bool>());
    EXPECT_TRUE(newest["revoked"].get<bool>());
    EXPECT_EQ((*keys)[1]["uses"], 1);
    EXPECT_EQ((*keys)[1]["maxUses"], 1);
    EXPECT_EQ((*keys)[1]["expires"], now - 3 * 24 * 60 * 60 + 2 * 24 * 60 * 60);
    EXPECT_EQ(run({"key", "list", "--tenant", "acme", "--json"}).Out.find("\"beta\""), std::string::npos);
}

} // namespace
} // namespace velkor::test
