// The server over TLS, with its certificate read again on SIGHUP: the real
// program, a certificate made by openssl, and curl as the client that checks it.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/children.h"
#include "support/raw_socket.h"
#include "support/support_server.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

platform::ChildExit tool(const std::string& name, std::vector<std::string> args) {
    auto program = platform::findExecutable(name);
    EXPECT_TRUE(program) << name;
    return runToEnd(platform::ChildSpec{.program = program.value_or(name), .args = std::move(args), .separateErrors = true});
}

// A self-signed certificate for 127.0.0.1 named cn, and its key.
void makeCertificate(const std::string& cn, const std::string& cert, const std::string& key) {
    const auto made = tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
                                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
}

// What curl, trusting only caFile, makes of the server: its exit code and the body.
platform::ChildExit fetchWith(const std::string& caFile, const std::string& url) {
    return tool("curl", {"-sS", "--max-time", "20", "--cacert", caFile, url + "/api/bootstrap.php"});
}

TEST(Tls, ServesTheCertificateAndReadsANewOneOnHangUp) {
    TempDir dir;
    const auto cert = dir.file("server.pem");
    const auto key = dir.file("server.key");
    makeCertificate("velkor-first", cert, key);
    const auto first = dir.file("first.pem");
    copyFile(cert, first);

    SupportServer server({"--tls-cert", cert, "--tls-key", key});
    ASSERT_FALSE(server.url().empty());
    const int pid = server.processId();
    ASSERT_GT(pid, 0); // never 0: that would signal this whole process group
    auto answer = fetchWith(first, server.url());
    ASSERT_EQ(answer.exitCode, 0) << answer.errors;
    EXPECT_NE(answer.output.find("\"ok\":false"), std::string::npos) << "the protocol answers over TLS";
    const auto plain = fetchWith(first, "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(plain.exitCode, 0) << "no plain HTTP on a TLS port: " << plain.output;

    // A key that does not belong to the certificate: the old pair stays.
    const auto other = dir.file("other.pem");
    makeCertificate("velkor-other", other, dir.file("other.key"));
    copyFile(other, cert);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fetchWith(first, server.url()).exitCode, 0) << "a broken pair is not taken";

    makeCertificate("velkor-second", cert, key);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    // The reload comes when the server takes the signal: wait until the new pair is served.
    platform::ChildExit withSecond;
    for (int i = 0; i < 100; ++i) {
        withSecond = fetchWith(cert, server.url());
        if (withSecond.exitCode == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(withSecond.exitCode, 0) << withSecond.errors;
    EXPECT_NE(fetchWith(first, server.url()).exitCode, 0) << "the first certificate is no longer presented";
}

TEST(Tls, CertificateAndKeyGoTogetherAndMustMatch) {
    TempDir dir;
    makeCertificate("a", dir.file("a.pem"), dir.file("a.key"));
    makeCertificate("b", dir.file("b.pem"), dir.file("b.key"));
    const auto serve = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:0", "--data", dir.file("data")});
        return runToEnd(platform::ChildSpec{.program = supportServerProgram(), .args = args, .separateErrors = true});
    };
    auto alone = serve({"--tls-cert", dir.file("a.pem")});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_NE(alone.errors.find("go together"), std::string::npos) << alone.errors;
    auto mismatched = serve({"--tls-cert", dir.file("a.pem"), "--tls-key", dir.file("b.key")});
    EXPECT_EQ(mismatched.exitCode, 1);
    EXPECT_NE(mismatched.errors.find("does not belong"), std::string::npos) << mismatched.errors;
}

// Only forward-secret AEAD suites (TLS 1.3, and TLS 1.2 with ECDHE and GCM or
// ChaCha20-Poly1305), HSTS on every answer, and deadlines for the handshake and the
// header rather than for each read alone.
TEST(Tls, OffersOnlyForwardSecretAeadSuitesSendsHstsAndHoldsConnectionsToDeadlines) {
    TempDir dir;
    const auto cert = dir.file("server.pem");
    const auto key = dir.file("server.key");
    makeCertificate("velkor", cert, key);
    SupportServer server({"--tls-cert", cert, "--tls-key", key});
    ASSERT_FALSE(server.url().empty());
    const auto address = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::vector<std::string> offer;
        bool taken;
    } suites[] = {
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        {{"-tls1_3"}, true},
        {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},   // static RSA
        {{"-tls1_2", "-cipher", "AES256-SHA"}, false},          // static RSA, CBC with SHA-1
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false}, // CBC with SHA-1
    };
    for (const auto& suite : suites) {
        auto args = std::vector<std::string>{"s_client", "-connect", address};
        args.insert(args.end(), suite.offer.begin(), suite.offer.end());
        const auto tried = tool("openssl", args); // standard input is empty: it ends after the handshake
        EXPECT_EQ(tried.output.find("Cipher is (NONE)") == std::string::npos && tried.exitCode == 0, suite.taken)
            << suite.offer.back() << "\n" << tried.output << tried.errors;
    }

    const auto head = tool("curl", {"-sS", "-i", "--max-time", "20", "--cacert", cert, server.url() + "/api/nothing"});
    EXPECT_NE(head.output.find("Strict-Transport-Security: max-age="), std::string::npos) << head.output;

    // Half a ClientHello: given up at the handshake limit (5 s), and a handshake
    // with no request after it at the header limit (10 s), both long before the
    // server's 30 s read limit.
    const auto cutWithin = [](const std::function<void()>& client) {
        const auto started = std::chrono::steady_clock::now();
        client();
        return std::chrono::steady_clock::now() - started;
    };
    EXPECT_LT(cutWithin([&] {
                  RawConnection half(server.port());
                  ASSERT_TRUE(half.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
                  EXPECT_TRUE(half.receiveAll(40s).ended);
              }),
              20s);
    EXPECT_LT(cutWithin([&] {
                  const auto silent = tool("openssl", {"s_client", "-quiet", "-connect", address});
                  (void)silent;
              }),
              25s);
}

} // namespace
} // namespace velkor::test
