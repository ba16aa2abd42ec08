// The real server against attempts on a tenant's allowed publishers, on both
// engines: a technician's session, a session whose code is not current, and SQL
// in the entries.

#include <gtest/gtest.h>

#include <sstream>

#include "server/cli/commands.h"
#include "hostile_fixture.h"
#include "../totp_codes.h"

namespace velkor::test {
namespace {

const std::string thumbprint = "0123456789abcdef0123456789ABCDEF01234567";

std::string signersBody(const std::string& tenant, const json::Value& signers) {
    return json::write({{"tenant", tenant}, {"signers", signers}});
}

json::Value acmeSigners(Hostile& h) { return h.panel(h.dana, "GET", "api/keys").Json["signers"]["acme"]; }

TEST_P(Hostile, OnlyAnAdminWithACurrentCodeChangesAllowedPublishers) {
    const auto before = world();
    for (const auto* tenant : {"acme", "beta"}) {
        EXPECT_EQ(panel(eli, "POST", "api/tenants/signers", signersBody(tenant, {thumbprint})).Status,
                  std::string(tenant) == "acme" ? 403 : 404) << tenant;
    }
    EXPECT_EQ(panel(dana.Cookie, "", "POST", "api/tenants/signers", signersBody("acme", {thumbprint})).Status, 403)
        << "no CSRF token";
    EXPECT_EQ(world(), before) << "nothing changed by a refusal";

    // An admin in by a recovery code has no current code until one is confirmed.
    std::vector<std::string> args = {"--data", server.dataFolder(), "--db", database.url(), "user", "add", "noa", "--role", "admin"};
    std::ostringstream out;
    std::ostringstream err;
    const auto password = []() -> Result<std::string> { return std::string("correct horse battery"); };
    ASSERT_EQ(server::runCommand(args, out, err, server::unixNow, password), 0) << err.str();
    secrets["noa"] = secretOfUri(cli({"user", "totp", "noa"}));
    const auto first = panel("", "", "POST", "api/signin",
                             json::write({{"name", "noa"}, {"password", "correct horse battery"}, {"code", nextCode("noa")}}));
    ASSERT_EQ(first.Status, 200) << first.Body;
    ASSERT_FALSE(first.Json["recoveryCodes"].empty());
    const auto recovered = panel("", "", "POST", "api/signin",
                                 json::write({{"name", "noa"}, {"password", "correct horse battery"},
                                              {"code", first.Json["recoveryCodes"][0]}}));
    ASSERT_EQ(recovered.Status, 200) << recovered.Body;
    const auto cookie = recovered.header("Set-Cookie");
    const PanelUser noa{cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1),
                        recovered.Json.value("csrf", "")};
    const auto stale = panel(noa, "POST", "api/tenants/signers", signersBody("acme", {thumbprint}));
    EXPECT_EQ(stale.Status, 403);
    EXPECT_TRUE(stale.Json.value("needsCode", false)) << stale.Body;
    EXPECT_EQ(acmeSigners(*this), json::Value::array());
    EXPECT_EQ(panel(eli, "GET", "api/keys").Json["signers"].contains("beta"), false);
}

TEST_P(Hostile, SqlInAllowedPublishersStaysText) {
    const std::vector<std::string> entries = {"CN=x'); DROP TABLE tenants; --", "CN=a' OR '1'='1",
                                              "CN=\"); UPDATE tenants SET allowed_signers = '[\"evil\"]'; --"};
    const auto set = panel(dana, "POST", "api/tenants/signers", signersBody("acme", entries));
    ASSERT_EQ(set.Status, 200) << set.Body;
    EXPECT_EQ(acmeSigners(*this), json::Value(entries));
    EXPECT_EQ(panel(dana, "GET", "api/keys").Json["signers"]["beta"], json::Value::array());
    const auto tenants = cliJson({"tenant", "list"});
    ASSERT_EQ(tenants.size(), 2u) << "both tenants still there";
    EXPECT_EQ(tenants[0]["name"], "acme");
    EXPECT_EQ(tenants[0]["allowedSigners"], json::Value(entries)) << "as the command line lists them";
    EXPECT_EQ(tenants[1]["allowedSigners"], json::Value::array());
    EXPECT_EQ(panel(dana, "POST", "api/tenants/signers", signersBody("acme' OR '1'='1", {thumbprint})).Status, 404);
    EXPECT_EQ(acmeSigners(*this), json::Value(entries));
}

} // namespace
} // namespace velkor::test
