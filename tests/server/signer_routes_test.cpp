// The allowed publishers of a tenant in the panel: who may set them, what is
// refused, and the personalised setup that carries them.

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "server/fleet/tenants.h"
#include "server/panel/panel_api.h"
#include "wire/trailer_format.h"
#include "panel_fixture.h"

namespace velkor::test {
namespace {

const std::string thumbprint = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string subject = "CN=Vendor Ltd, O=Vendor Ltd, C=IL";

PanelAnswer setSigners(Panel& p, const Panel::SignedIn& as, const std::string& tenant, const json::Value& signers) {
    return p.panel("POST", "/panel/api/tenants/signers", json::write({{"tenant", tenant}, {"signers", signers}}),
                   as.Token, as.Csrf);
}

json::Value shownSigners(Panel& p, const Panel::SignedIn& as) {
    return p.panel("GET", "/panel/api/keys", "", as.Token).Body["signers"];
}

TEST_P(Panel, AnAdminSetsATenantsAllowedPublishersAndTheSetupCarriesThem) {
    const auto dana = signIn("dana", "correct horse");
    EXPECT_EQ(shownSigners(*this, dana)["acme"], json::Value::array()) << "none until set";
    const auto set = setSigners(*this, dana, "acme", {thumbprint, subject});
    ASSERT_EQ(set.Status, 200) << set.Raw;
    EXPECT_EQ(shownSigners(*this, dana)["acme"], json::Value({thumbprint, subject}));
    EXPECT_EQ(shownSigners(*this, dana)["beta"], json::Value::array()) << "one tenant's list only";
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log WHERE action = 'tenant signers' AND actor = 'dana'"), 1);

    const std::string built = "MZ\x90\x00 the setup as built";
    ASSERT_TRUE(platform::writeFile(setupFile, built));
    const auto setupOf = [&](const std::string& tenant) {
        return decodeTrailer(panel("POST", "/panel/api/setup",
                                   json::write({{"tenant", tenant}, {"serverUrl", "https://support.example.com"}}),
                                   dana.Token, dana.Csrf).Raw);
    };
    const auto acme = setupOf("acme");
    EXPECT_EQ(acme.Error, "");
    EXPECT_EQ(acme.AllowedSigners, (SignerList{thumbprint, subject}));
    EXPECT_TRUE(setupOf("beta").AllowedSigners.empty());

    ASSERT_EQ(setSigners(*this, dana, "acme", json::Value::array()).Status, 200) << "emptied";
    EXPECT_TRUE(setupOf("acme").AllowedSigners.empty());
}

TEST_P(Panel, AllowedPublishersRefusedFromTechniciansAndInBadForm) {
    const auto eli = signIn("eli", "battery staple");
    const auto technician = setSigners(*this, eli, "acme", {thumbprint});
    EXPECT_EQ(technician.Status, 403);
    EXPECT_NE(technician.Body.value("error", "").find("רק מנהל"), std::string::npos) << technician.Raw;
    EXPECT_FALSE(technician.Body.value("needsCode", false));
    const auto hidden = setSigners(*this, eli, "beta", {thumbprint});
    EXPECT_EQ(hidden.Status, 404) << "another tenant's name is one that does not exist";
    EXPECT_EQ(hidden.Body["error"], setSigners(*this, eli, "no-such-tenant", {thumbprint}).Body["error"]);
    EXPECT_FALSE(shownSigners(*this, eli).contains("beta"));

    const auto dana = signIn("dana", "correct horse");
    const std::vector<std::pair<std::string, json::Value>> malformed = {
        {"empty entry", json::Value({thumbprint, ""})},
        {"control character", json::Value({"CN=Vendor\nLtd"})},
        {"too long", json::Value({std::string(1025, 'x')})},
        {"not a string", json::Value({thumbprint, 42})},
        {"not a list", json::Value("CN=Vendor Ltd")},
        {"too many", json::Value(std::vector<std::string>(maxAllowedSigners + 1, subject))},
    };
    for (const auto& [what, signers] : malformed) {
        EXPECT_EQ(setSigners(*this, dana, "acme", signers).Status, 400) << what;
    }
    EXPECT_EQ(setSigners(*this, dana, "nobody", {thumbprint}).Status, 404);
    EXPECT_EQ(shownSigners(*this, dana)["acme"], json::Value::array()) << "nothing stored by a refusal";
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log WHERE action = 'tenant signers'"), 0);
}

TEST_P(Panel, AllowedPublishersAskForARecentCode) {
    const auto dana = signIn("dana", "correct horse");
    now += freshCodeFor + 1;
    const auto stale = setSigners(*this, dana, "acme", {thumbprint});
    EXPECT_EQ(stale.Status, 403);
    EXPECT_TRUE(stale.Body.value("needsCode", false));
    EXPECT_EQ(shownSigners(*this, dana)["acme"], json::Value::array());
    ASSERT_EQ(panel("POST", "/panel/api/confirm", json::write({{"code", nextCode("dana")}}), dana.Token, dana.Csrf).Status,
              200);
    EXPECT_EQ(setSigners(*this, dana, "acme", {thumbprint}).Status, 200);
    EXPECT_EQ(shownSigners(*this, dana)["acme"], json::Value({thumbprint}));
}

// A list stored before today's rule (or by hand) that the rule refuses: the
// setup is refused before its key is made, so no key is left that nobody holds.
TEST_P(Panel, ASetupRefusedForItsStoredPublishersLeavesNoKeyBehind) {
    const auto dana = signIn("dana", "correct horse");
    ASSERT_TRUE(platform::writeFile(setupFile, "MZ\x90 the setup as built"));
    const auto keysBefore = countOf("SELECT COUNT(*) FROM enroll_keys");
    const std::vector<std::pair<std::string, SignerList>> stored = {
        {"control character", {thumbprint, "CN=Vendor\x01Ltd"}},
        {"empty entry", {""}},
        {"too many", SignerList(maxAllowedSigners + 1, subject)},
    };
    for (const auto& [what, signers] : stored) {
        ASSERT_TRUE(db->write([&](Session& session) {
            return session.exec("UPDATE tenants SET allowed_signers = ? WHERE name = 'acme'", {json::marshal(signers)});
        }));
        const auto setup = panel("POST", "/panel/api/setup",
                                 json::write({{"tenant", "acme"}, {"serverUrl", "https://support.example.com"}}),
                                 dana.Token, dana.Csrf);
        EXPECT_EQ(setup.Status, 400) << what << ": " << setup.Raw.substr(0, 200);
        EXPECT_NE(setup.Body.value("error", "").find("רשימת המפרסמים"), std::string::npos) << what;
        EXPECT_EQ(countOf("SELECT COUNT(*) FROM enroll_keys"), keysBefore) << what << ": a key was left behind";
    }
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM audit_log WHERE action = 'setup download'"), 0);
}

} // namespace
} // namespace velkor::test
