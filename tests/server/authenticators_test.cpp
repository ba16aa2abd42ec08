// The panel accounts' second factor, on both engines: enrolled on the command
// line, confirmed by a first code, codes taken once and only near the server's
// clock, recovery codes used once, and the secret kept encrypted.

#include <sodium.h>

#include <set>

#include "server/core/refusal.h"
#include "server/panel/authenticators.h"
#include "server/panel/qr_code.h"
#include "server/panel/sessions.h"
#include "server_fixture.h"
#include "totp_codes.h"

namespace velkor::test {
namespace {

using namespace server;

// Every test starts with one admin account, dana, whose ID and encryption key the helpers pass to
// the panel's functions. Enrolling goes through the command line, while confirming and accepting
// codes call the functions directly, so a test can choose the clock a code is checked against.
class Authenticators : public ServerTest {
public:
    void SetUp() override {
        typedPassword = "correct horse";
        ASSERT_EQ(run({"user", "add", "dana", "--role", "admin"}).Code, 0);
        // dana is the first account in a fresh database, hence ID 1. A missing row is not an error
        // here: the lambda still succeeds and dana stays empty.
        inRead([&](Session& s) -> Result<void> {
            auto found = userWithID(s, 1);
            if (!found) return fail(found.error());
            if (*found) dana = **found;
            return {};
        });
        // Catches both a missing account and an ID 1 that belongs to somebody else, before a test
        // uses dana.ID.
        ASSERT_EQ(dana.Name, "dana");
    }

    // Runs work in a write transaction, failing the test when it fails.
    template <class T>
    T inWrite(const std::function<Result<T>(Session&)>& work) {
        // T must be default-constructible, because this value is returned when the transaction
        // fails. For accepted that is false, so the EXPECT below is what tells an error from a
        // refused code.
        T value{};
        auto done = db->write([&](Session& s) -> Result<void> {
            auto got = work(s);
            if (!got) return fail(got.error());
            value = std::move(*got);
            return {};
        });
        // EXPECT rather than ASSERT, as GoogleTest's fatal assertions return without a value and
        // cannot stand in a function that returns one.
        EXPECT_TRUE(done) << done.error().text();
        return value;
    }

    // Runs in a write transaction because taking a code changes what the next call accepts. The
    // parameter at is the server's clock for the check, not the time the code was made for.
    bool accepted(const std::string& code, std::int64_t at) {
        return inWrite<bool>([&](Session& s) { return acceptCode(s, dana.ID, key, code, at); });
    }

    // An empty optional means the code was refused. Otherwise it holds the recovery codes in plain
    // text, which the tests must take from here because the database keeps hashes.
    std::optional<std::vector<std::string>> confirmed(const std::string& code) {
        return inWrite<std::optional<std::vector<std::string>>>(
            [&](Session& s) { return confirmAuthenticator(s, dana.ID, key, code, now); });
    }

    // An error while reading fails the test through inWrite instead of passing for a state.
    AuthenticatorState state() {
        return inWrite<AuthenticatorState>([&](Session& s) { return authenticatorState(s, dana.ID); });
    }

    // Enrols on the command line, as an admin's break-glass reset does; the secret it printed.
    std::string enrolled() {
        // May be called again for the same account: the new enrolment then replaces the secret and
        // drops the recovery codes of the earlier one.
        const auto ran = run({"user", "totp", "dana"});
        EXPECT_EQ(ran.Code, 0) << ran.Err;
        return secretOfUri(ran.Out);
    }

    User dana;
    // Initialised from the base fixture's secret, which exists by then because base classes are
    // constructed first. It has to come from the secret the command line uses, or codes enrolled
    // there could not be checked here.
    std::string key = authenticatorKey(secret);
};
VELKOR_ON_BOTH_ENGINES(Authenticators);

TEST_P(Authenticators, EnrolledOnTheCommandLineAndConfirmedByAFirstCode) {
    EXPECT_EQ(state(), AuthenticatorState::none);
    const auto ran = run({"user", "totp", "dana"});
    ASSERT_EQ(ran.Code, 0) << ran.Err;
    EXPECT_TRUE(ran.Out.starts_with("otpauth://totp/Velkor%20Drivers:dana?secret=")) << ran.Out;
    // The newline in the searched text shows that nothing follows the period on the printed line.
    EXPECT_NE(ran.Out.find("&issuer=Velkor%20Drivers&algorithm=SHA1&digits=6&period=30\n"), std::string::npos) << ran.Out;
    const auto secret = secretOfUri(ran.Out);
    // Base32 carries 5 bits in a character, so 160 bits take 160 / 5 = 32 characters, without
    // padding.
    EXPECT_EQ(secret.size(), 32u) << "160 bits in base32";
    EXPECT_EQ(state(), AuthenticatorState::pending);
    // The code is right for the clock, so its refusal can come only from the state. The same code
    // confirms the authenticator further down, so this attempt must not use it up.
    EXPECT_FALSE(accepted(totpCode(secret, now), now)) << "a pending authenticator signs nobody in";
    const auto far = totpCode(secret, now + 300);
    // Codes have six digits, so two different steps can by chance give the same one. The check is
    // skipped when the far code equals a code of the steps around now, which would rightly be
    // accepted.
    if (far != totpCode(secret, now - 30) && far != totpCode(secret, now) && far != totpCode(secret, now + 30)) {
        EXPECT_FALSE(confirmed(far)) << "a code ten steps away";
    }
    const auto codes = confirmed(totpCode(secret, now));
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->size(), static_cast<std::size_t>(recoveryCodeCount));
    EXPECT_EQ(state(), AuthenticatorState::confirmed);
    // One step ahead is within the accepted window, so it is the state and not the clock that
    // refuses this code.
    EXPECT_FALSE(confirmed(totpCode(secret, now + 30))) << "confirmed once";
    EXPECT_FALSE(run({"user", "totp", "nobody"}).Code == 0);
    EXPECT_NE(run({"audit", "list"}).Out.find("user totp"), std::string::npos);
    // The JSON form is searched as well, so that a detail left out of the plain listing would
    // still be found.
    EXPECT_EQ(run({"audit", "list", "--json"}).Out.find(secret), std::string::npos) << "the secret is never audited";
}

TEST_P(Authenticators, CodesNearTheClockAreTakenOnceEach) {
    const auto secret = enrolled();
    ASSERT_TRUE(confirmed(totpCode(secret, now)));
    // Ten steps after the confirmation, so the code used up there has no bearing on the cases
    // below.
    const std::int64_t later = now + 300;
    struct Case {
        std::int64_t codeAt;
        bool taken;
        const char* why;
    };
    // The order of the rows matters, because each code taken raises the lowest step still
    // accepted. After later - 30 is taken, the current step is still open; once the current step
    // is taken, later - 30 is refused for being behind it, and taking later + 30 closes the
    // current step in turn.
    const std::vector<Case> cases = {
        {later - 60, false, "two steps behind"},
        {later + 60, false, "two steps ahead"},
        {later - 30, true, "a step behind"},
        {later - 30, false, "the same code again"},
        {later, true, "the current step"},
        {later, false, "the current step again"},
        {later - 30, false, "an earlier step after a later one"},
        {later + 30, true, "a step ahead"},
        {later, false, "behind the last step taken"},
    };
    // The clock stays at later throughout; the cases differ only in the time their code was made
    // for.
    for (const auto& c : cases) EXPECT_EQ(accepted(totpCode(secret, c.codeAt), later), c.taken) << c.why;
    // Empty, too short, too long, letters, and six characters with a space among them. Each must
    // be a plain refusal: an error would fail the test inside inWrite.
    for (const auto* junk : {"", "12345", "1234567", "abcdef", "12 456"}) EXPECT_FALSE(accepted(junk, later)) << junk;
}

TEST_P(Authenticators, RecoveryCodesAreKeptAsHashesAndUsedOnce) {
    const auto secret = enrolled();
    const auto codes = confirmed(totpCode(secret, now));
    ASSERT_TRUE(codes);
    std::set<std::string> distinct(codes->begin(), codes->end());
    EXPECT_EQ(distinct.size(), codes->size());
    for (const auto& code : *codes) EXPECT_EQ(code.size(), 14u) << code; // xxxx-xxxx-xxxx
    EXPECT_TRUE(accepted((*codes)[0], now));
    EXPECT_FALSE(accepted((*codes)[0], now)) << "used up";
    std::string typed = (*codes)[1];
    std::erase(typed, '-');
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(accepted(typed, now)) << "typed without dashes, in capitals";
    std::string stored;
    inRead([&](Session& s) -> Result<void> {
        auto rows = s.query("SELECT code_hash FROM recovery_codes", {});
        if (!rows) return fail(rows.error());
        for (const auto& r : *rows) stored += r.text(0) + "\n";
        return {};
    });
    // Joins the first two groups without their dash, so abcd-efgh-ijkl is searched for as
    // abcdefgh. This also finds a code that was stored with its dashes stripped.
    for (const auto& code : *codes) EXPECT_EQ(stored.find(code.substr(0, 4) + code.substr(5, 4)), std::string::npos);
    // A new enrolment replaces the recovery codes with it.
    const auto again = enrolled();
    // The third code has not been used before, so its refusal comes from the new enrolment.
    EXPECT_FALSE(accepted((*codes)[2], now));
    EXPECT_NE(again, secret);
}

TEST_P(Authenticators, TheSecretIsEncryptedWithAKeyOfTheServersSecret) {
    const auto secret = enrolled();
    std::string stored;
    inRead([&](Session& s) -> Result<void> {
        auto row = s.one("SELECT secret FROM authenticators", {});
        if (!row) return fail(row.error());
        if (*row) stored = (*row)->text(0);
        return {};
    });
    // Without this, an empty text would pass the search below for the wrong reason.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(secret), std::string::npos);
    ASSERT_TRUE(confirmed(totpCode(secret, now)));
    const auto otherKey = authenticatorKey("another server's secret");
    EXPECT_NE(otherKey, key);
    EXPECT_EQ(key.size(), 32u);
    // Calls the database directly, since inWrite would fail the test on the very error expected
    // here.
    auto refused = db->write([&](Session& s) -> Result<void> {
        // Uses the next step's code, because the current one was spent on the confirmation.
        auto taken = acceptCode(s, dana.ID, otherKey, totpCode(secret, now + 30), now + 30);
        if (!taken) return fail(taken.error());
        return {};
    });
    // A wrong key gives an error, not the false of a wrong code, so a server with the wrong secret
    // does not look like a user mistyping.
    EXPECT_FALSE(refused) << "another server's key opens nothing";
    // The same code with the right key is taken, so the failed attempt did not use it up.
    EXPECT_TRUE(accepted(totpCode(secret, now + 30), now + 30));
}

TEST_P(Authenticators, ANewAuthenticatorEndsTheAccountsSessions) {
    NewSession started;
    ASSERT_TRUE(db->write([&](Session& s) -> Result<void> {
        auto made = startSession(s, dana, "192.0.2.1", now);
        if (!made) return fail(made.error());
        started = *made;
        return {};
    }));
    auto live = liveSession(*db, started.Token, now);
    // The outer value is the lookup's success, the inner one the session. Both are needed to show
    // that the session was live before the enrolment.
    ASSERT_TRUE(live && *live);
    (void)enrolled();
    live = liveSession(*db, started.Token, now);
    // The lookup itself must work, so that the missing session below means it was ended and not
    // that the query failed.
    ASSERT_TRUE(live);
    EXPECT_FALSE(*live);
}

TEST(QrCode, AnSvgInADataUrl) {
    const auto image = qrCodeImage("otpauth://totp/Velkor%20Drivers:dana?secret=JBFHX9CSUMMI2IFV");
    ASSERT_TRUE(image) << image.error().text();
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_TRUE(image->starts_with(prefix));
    const auto encoded = image->substr(prefix.size());
    // Base64 turns 4 characters into 3 bytes, so a buffer of the encoded length is large enough.
    std::string svg(encoded.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, sodium fails on any stray character or
    // unread rest, so 0 means the whole text was valid base64.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(svg.data()), svg.size(), encoded.data(), encoded.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    svg.resize(length);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ")) << svg.substr(0, 80);
    // The three finder patterns' corners are dark: the top left module of the
    // symbol, inside the four-module quiet zone.
    EXPECT_NE(svg.find("d=\"M4 4h1v1h-1z"), std::string::npos);
    // Another account name must give another image, which shows that the picture depends on the
    // text.
    EXPECT_NE(*image, *qrCodeImage("otpauth://totp/Velkor%20Drivers:eli?secret=JBFHX9CSUMMI2IFV"));
}

} // namespace
} // namespace velkor::test
