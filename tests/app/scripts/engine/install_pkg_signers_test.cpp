// What install_pkg.ps1 refuses to run whatever the server names: Windows' own
// files as installers, and, when the PC has a list of allowed publishers, an
// installer or a driver catalogue signed by anyone else. On the real engine, with
// Get-AuthenticodeSignature's stand-in answering from the scenario.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/scripts/engine/package_script.h"

namespace velkor {
namespace {

using test::Calls;

const std::string windowsFile = "ההתקנה נחסמה: קובץ ההתקנה הוא חלק מ־Windows, ואינו מותקן כחבילה";
const std::string linkRefused = "ההתקנה נחסמה: קובץ ההתקנה הוא קישור לקובץ אחר";
const std::string listUnreadable = "ההתקנה נחסמה: לא ניתן לקרוא את רשימת המפרסמים המורשים במחשב זה";
const std::string noCatalog = "ההתקנה נחסמה: בחבילת הדרייבר אין קובץ קטלוג (.cat) שאפשר לבדוק את חותמו";

std::string installerSigner(const std::string& who) {
    return "ההתקנה נחסמה: חותם קובץ ההתקנה אינו ברשימת המפרסמים המורשים (" + who + ")";
}
std::string catalogSigner(const std::string& file, const std::string& who) {
    return "ההתקנה נחסמה: חותם קובץ הקטלוג " + file + " אינו ברשימת המפרסמים המורשים (" + who + ")";
}

constexpr const char* vendorThumb = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
constexpr const char* vendorSubject = "CN=Vendor Ltd, O=Vendor Ltd, C=IL";
constexpr const char* otherSubject = "CN=Someone Else";

std::string signer(const std::string& subject, const std::string& thumbprint) {
    return json::write(json::Value{{"subject", subject}, {"thumbprint", thumbprint}});
}

class SignerRules : public DriverPackage {
protected:
    std::string list = root.file("allowed_signers.json");

    // The allowed publishers as installOne writes them, lower-case thumbprint and all.
    void allow(const std::vector<std::string>& signers) { ASSERT_TRUE(platform::writeFile(list, json::marshal(signers))); }

    void resetCalls() {
        std::remove(platform::joinPath(tools.path(), "calls.log").c_str());
        standIns.clearCalls();
    }

    [[nodiscard]] std::size_t signatureChecks() const {
        std::size_t n = 0;
        for (const auto& call : standIns.calls()) n += call.at(0) == "Get-AuthenticodeSignature";
        return n;
    }
};

// Windows' programs are catalogue-signed, so "validly signed" lets cmd.exe or
// powershell.exe through; with or without a list they never run as packages.
TEST_F(SignerRules, WindowsOwnFilesNeverRunAsInstallers) {
    const auto system32 = platform::joinPath(root.file("Windows"), "System32");
    const auto cmd = platform::joinPath(system32, "cmd.exe");
    test::copyFile(test::fakeToolPath(), cmd);
    const auto copy = platform::joinPath(root.file("pkgs"), "cmd.exe");
    test::copyFile(test::fakeToolPath(), copy);
    const auto link = platform::joinPath(root.file("pkgs"), "pkg9_abc.exe");
    std::filesystem::create_symlink(cmd, link);
    allow({vendorSubject});
    const struct {
        const char* name;
        std::string path;
        std::string scenario;
        bool withList;
        std::string error;
    } cases[] = {
        {"under the Windows folder", cmd, "{}", false, windowsFile},
        {"under it by another way", root.file("pkgs") + "/../Windows/./System32/cmd.exe", "{}", false, windowsFile},
        {"under it, with a list that names its signer", cmd, R"({"signer": )" + signer(vendorSubject, vendorThumb) + "}",
         true, windowsFile},
        {"a copy signed through Windows' catalogue", copy, R"({"isOSBinary": true})", false, windowsFile},
        {"a copy, its signer listed", copy, R"({"isOSBinary": true, "signer": )" + signer(vendorSubject, vendorThumb) + "}",
         true, windowsFile},
        {"a link to one", link, "{}", false, linkRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetCalls();
        standIns.scenario(c.scenario);
        auto answer = install(c.path, CatalogPkg{.Type = "exe", .Args = "/c whoami"}, c.withList ? list : "");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_FALSE(answer->OK);
        EXPECT_FALSE(answer->Reboot);
        EXPECT_EQ(answer->Error, c.error);
        EXPECT_TRUE(callsOf("cmd").empty()) << "nothing ran";
        EXPECT_TRUE(callsOf("pkg9_abc").empty()) << "nothing ran";
    }
}

TEST_F(SignerRules, InstallerRunsOnlyForAListedSigner) {
    allow({"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", vendorSubject});
    const struct {
        const char* name;
        std::string scenario;
        std::string error; // empty: the installer ran
    } cases[] = {
        {"thumbprint in the other case", R"({"signer": )" + signer(otherSubject, vendorThumb) + "}", ""},
        {"subject exactly", R"({"signer": )" + signer(vendorSubject, std::string(40, '0')) + "}", ""},
        {"subject in other case", R"({"signer": )" + signer("CN=vendor ltd, O=vendor ltd, C=IL", std::string(40, '0')) + "}",
         installerSigner("CN=vendor ltd, O=vendor ltd, C=IL")},
        {"subject with a space more", R"({"signer": )" + signer(std::string(vendorSubject) + " ", std::string(40, '0')) + "}",
         installerSigner(std::string(vendorSubject) + " ")},
        {"a thumbprint one digit off", R"({"signer": )" + signer("", "A1B2C3D4E5F60718293A4B5C6D7E8F9012345679") + "}",
         installerSigner("A1B2C3D4E5F60718293A4B5C6D7E8F9012345679")},
        {"another publisher", R"({"signer": )" + signer(otherSubject, std::string(40, 'F')) + "}", installerSigner(otherSubject)},
        {"no signing certificate", "{}", installerSigner("-")},
        {"a listed signer, the signature broken", R"({"signature": "HashMismatch", "signer": )" +
                                                      signer(vendorSubject, vendorThumb) + "}",
         "Installer signature is not valid (HashMismatch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetCalls();
        standIns.scenario(c.scenario);
        auto answer = install(installer, CatalogPkg{.Type = "exe", .Args = "/S"}, list);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->OK, c.error.empty());
        EXPECT_EQ(answer->Error, c.error);
        EXPECT_EQ(callsOf("vendor_setup"), c.error.empty() ? Calls{{"/S"}} : Calls{});
        EXPECT_EQ(standIns.calls(), (Calls{{"Get-AuthenticodeSignature", "-FilePath", installer}}));
    }
}

// pnputil checks that a catalogue is validly signed, not by whom: every one in
// the package is checked before it runs.
TEST_F(SignerRules, DriverRunsOnlyWhenEveryCatalogueIsByAListedSigner) {
    windowsBuild("19045");
    allow({vendorSubject});
    const std::string listed = R"({"subject": "CN=Vendor Ltd, O=Vendor Ltd, C=IL", "thumbprint": "00"})";
    const std::string other = R"({"subject": "CN=Someone Else", "thumbprint": "00"})";
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string signatures;
        std::string error; // empty: pnputil ran
        std::size_t checks;
    } cases[] = {
        {"every catalogue listed", {"net/e1d.inf", "net/e1d.cat", "usb/x.inf", "usb/deep/x.cat"},
         R"({"e1d.cat": )" + listed + R"(, "x.cat": )" + listed + "}", "", 2},
        {"one catalogue by someone else", {"net/e1d.inf", "net/e1d.cat", "usb/x.inf", "usb/deep/x.cat"},
         R"({"e1d.cat": )" + listed + R"(, "x.cat": )" + other + "}", catalogSigner("x.cat", otherSubject), 2},
        {"a catalogue named in capitals", {"net/e1d.inf", "net/e1d.cat", "usb/B.CAT"},
         R"({"e1d.cat": )" + listed + R"(, "B.CAT": )" + other + "}", catalogSigner("B.CAT", otherSubject), 2},
        {"a catalogue without a valid signature", {"net/e1d.inf", "net/e1d.cat"},
         R"({"e1d.cat": {"status": "NotSigned", "subject": "CN=Vendor Ltd, O=Vendor Ltd, C=IL"}})",
         "ההתקנה נחסמה: חתימת קובץ הקטלוג e1d.cat אינה תקפה (NotSigned)", 1},
        {"no catalogue at all", {"net/e1d.inf", "net/e1d.sys"}, "{}", noCatalog, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetCalls();
        std::filesystem::remove_all(root.file("zip-content"));
        std::filesystem::remove(zip);
        makeZip(c.files);
        standIns.scenario(R"({"signatures": )" + c.signatures + "}");
        auto answer = install(zip, CatalogPkg{.Type = "zip"}, list);
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->OK, c.error.empty());
        EXPECT_EQ(answer->Error, c.error);
        EXPECT_EQ(callsOf("pnputil").size(), c.error.empty() ? 1u : 0u);
        EXPECT_EQ(signatureChecks(), c.checks);
        EXPECT_FALSE(extractedFoldersLeft());
    }
}

// Without a list, anything validly signed installs as before, and no catalogue
// is asked about; a list that was named but cannot be read refuses everything.
TEST_F(SignerRules, NoListKeepsTodaysRulesAndABrokenListRefusesAll) {
    windowsBuild("19045");
    makeZip({"net/e1d.inf"});
    standIns.scenario(R"({"signer": )" + signer(otherSubject, std::string(40, 'F')) + "}");
    auto installerAnswer = install(installer, CatalogPkg{.Type = "exe"});
    ASSERT_TRUE(installerAnswer) << installerAnswer.error().text();
    EXPECT_TRUE(installerAnswer->OK) << installerAnswer->Error;
    auto driverAnswer = install(zip, CatalogPkg{.Type = "zip"});
    ASSERT_TRUE(driverAnswer) << driverAnswer.error().text();
    EXPECT_TRUE(driverAnswer->OK) << driverAnswer->Error;
    EXPECT_EQ(callsOf("vendor_setup").size(), 1u);
    EXPECT_EQ(callsOf("pnputil").size(), 1u);
    EXPECT_EQ(signatureChecks(), 1u) << "the installer's only";

    for (const char* broken : {"not json", "[]", "[5]", "{\"a\": 1}", "null"}) {
        SCOPED_TRACE(broken);
        resetCalls();
        ASSERT_TRUE(platform::writeFile(list, broken));
        for (const auto& [file, type] : {std::pair{installer, "exe"}, std::pair{zip, "zip"}}) {
            auto answer = install(file, CatalogPkg{.Type = type}, list);
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_FALSE(answer->OK);
            EXPECT_EQ(answer->Error, listUnreadable);
        }
        EXPECT_TRUE(tools.calls().empty());
    }
    resetCalls();
    auto missing = install(installer, CatalogPkg{.Type = "exe"}, root.file("no-such-list.json"));
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(missing->Error, listUnreadable);
    EXPECT_TRUE(tools.calls().empty());
}

} // namespace
} // namespace velkor
