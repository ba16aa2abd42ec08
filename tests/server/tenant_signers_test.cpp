// A tenant's allowed publishers from the command line: printed, replaced and
// emptied, refused by the panel's own rule, and every change audited.

#include <gtest/gtest.h>

#include "server/fleet/tenants.h"
#include "server_fixture.h"

namespace velkor::test {
namespace {

using namespace server;

const std::string thumbprint = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string subject = "CN=Vendor Ltd, O=Vendor Ltd, L=Tel Aviv, C=IL";

class TenantSigners : public ServerTest {
public:
    void SetUp() override {
        ASSERT_EQ(run({"tenant", "add", "acme"}).Code, 0);
        ASSERT_EQ(run({"tenant", "add", "beta"}).Code, 0);
    }

    json::Value storedOf(const std::string& tenant) {
        for (const auto& t : json::parse(run({"tenant", "list", "--json"}).Out).value_or(json::Value::array())) {
            if (t["name"] == tenant) return t["allowedSigners"];
        }
        ADD_FAILURE() << "no tenant " << tenant;
        return {};
    }

    // The "tenant signers" entries of the audit log, oldest first.
    std::vector<json::Value> auditedChanges() {
        std::vector<json::Value> changes;
        for (const auto& entry : json::parse(run({"audit", "list", "--json"}).Out).value_or(json::Value::array())) {
            if (entry["action"] != "tenant signers") continue;
            changes.insert(changes.begin(), json::parse(entry["detail"].get<std::string>()).value_or(json::Value{}));
        }
        return changes;
    }
};
VELKOR_ON_BOTH_ENGINES(TenantSigners);

TEST_P(TenantSigners, PrintedReplacedAndEmptiedWithEveryChangeAudited) {
    const auto none = run({"tenant", "signers", "acme"});
    EXPECT_EQ(none.Code, 0) << none.Err;
    EXPECT_EQ(none.Out, "") << "none until set";

    const auto set = run({"tenant", "signers", "acme", "--signer", thumbprint, "--signer=" + subject});
    ASSERT_EQ(set.Code, 0) << set.Err;
    EXPECT_EQ(storedOf("acme"), json::Value({thumbprint, subject})) << "each as given, its commas kept";
    EXPECT_EQ(storedOf("beta"), json::Value::array()) << "one tenant's list only";
    EXPECT_EQ(run({"tenant", "signers", "acme"}).Out, thumbprint + "\n" + subject + "\n");

    ASSERT_EQ(run({"tenant", "signers", "acme", "--signer", subject}).Code, 0);
    EXPECT_EQ(storedOf("acme"), json::Value({subject})) << "replaced, not added to";
    ASSERT_EQ(run({"tenant", "signers", "acme", "--clear"}).Code, 0);
    EXPECT_EQ(storedOf("acme"), json::Value::array());
    EXPECT_EQ(run({"tenant", "signers", "acme"}).Out, "");

    const std::vector<json::Value> expected = {
        {{"tenant", "acme"}, {"signers", {thumbprint, subject}}},
        {{"tenant", "acme"}, {"signers", {subject}}},
        {{"tenant", "acme"}, {"signers", json::Value::array()}},
    };
    EXPECT_EQ(auditedChanges(), expected);
    EXPECT_EQ(run({"audit", "verify"}).Code, 0);
}

TEST_P(TenantSigners, RefusedAsThePanelRefusesLeavingTheListAndTheLogAsTheyWere) {
    ASSERT_EQ(run({"tenant", "signers", "acme", "--signer", thumbprint}).Code, 0);
    std::vector<std::string> tooMany = {"tenant", "signers", "acme"};
    for (std::size_t i = 0; i <= maxAllowedSigners; ++i) tooMany.insert(tooMany.end(), {"--signer", subject});
    const struct {
        std::string what;
        std::vector<std::string> args;
        std::string errPart;
    } cases[] = {
        {"an empty entry", {"tenant", "signers", "acme", "--signer", thumbprint, "--signer", ""}, "empty"},
        {"a control character", {"tenant", "signers", "acme", "--signer", "CN=Vendor\nLtd"}, "control character"},
        {"an entry over 1,024 bytes", {"tenant", "signers", "acme", "--signer", std::string(1025, 'x')}, "1024"},
        {"more entries than a list takes", tooMany, "at most 50"},
        {"both a list and --clear", {"tenant", "signers", "acme", "--signer", subject, "--clear"}, "not both"},
        {"a tenant that does not exist", {"tenant", "signers", "nobody", "--signer", subject}, "nobody"},
        {"a tenant that does not exist, printed", {"tenant", "signers", "nobody"}, "nobody"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args);
        EXPECT_EQ(ran.Code, 1) << c.what << ": " << ran.Out;
        EXPECT_NE(ran.Err.find(c.errPart), std::string::npos) << c.what << ": " << ran.Err;
        EXPECT_EQ(storedOf("acme"), json::Value({thumbprint})) << c.what;
    }
    EXPECT_EQ(auditedChanges().size(), 1u) << "only the first change";
    EXPECT_EQ(run({"tenant", "signers"}).Code, 2) << "the tenant's name is needed";
    EXPECT_EQ(run({"tenant", "signers", "acme", "--signer"}).Code, 2);
}

} // namespace
} // namespace velkor::test
