// A TLS server with a self-signed certificate must be refused: verification is
// never switched off; and our TLS listener streams the bodies of the routes
// chosen for it. (POSIX build: the Windows build's TLS is Wine's.)

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT // the Linux build defines it for every user of the header
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/http_server.h"
#include "support/raw_socket.h"
#include "support/tls_socket.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

bool makeCertificate(const std::string& cert, const std::string& key) {
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                             "' -out '" + cert + "' >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

TEST(Tls, SelfSignedCertificateIsRefused) {
    test::TempDir dir;
    const auto cert = dir.file("cert.pem");
    const auto key = dir.file("key.pem");
    ASSERT_TRUE(makeCertificate(cert, key)) << "openssl could not make a certificate";

    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/api/jobs.php", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    bool bodySeen = false;
    HttpHandlers handlers;
    handlers.onBody = [&bodySeen](std::string_view) {
        bodySeen = true;
        return true;
    };
    const auto url = "https://127.0.0.1:" + std::to_string(port) + "/api/jobs.php";
    auto status = httpSend(Context::background(), HttpRequest{.method = "GET", .url = url}, 20s, handlers);
    server.stop();
    thread.join();
    ASSERT_FALSE(status) << "a self-signed certificate was accepted";
    EXPECT_FALSE(bodySeen);
    EXPECT_TRUE(status.error().text().starts_with("GET " + url + ": ")) << status.error().text();
}

// A listener with a certificate of its own, which the clients here trust by not
// checking it: what is tested is the listener.
class TlsListener : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(makeCertificate(cert, key)) << "openssl could not make a certificate"; }

    test::TempDir dir;
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
};

TEST_F(TlsListener, TheListenerStreamsTheChosenRoutesBodiesAndCapsTheOthers) {
    std::size_t pieces = 0;
    std::string received;
    const auto handler = [&](const ServerRequest& request) -> ServerResponse {
        if (!request.readBody) return {.status = 200, .body = "whole " + std::to_string(request.body.size())};
        const auto end = request.readBody([&](std::string_view piece) {
            received += piece;
            ++pieces;
            return true;
        });
        return {.status = end == BodyEnd::whole ? 201 : 400};
    };
    ServerLimits limits{.maxBody = 1024,
                        .streamed = [](std::string_view method, std::string_view path) {
                            return method == "POST" && path == "/upload";
                        },
                        .maxStreamedBody = 4 * 1024 * 1024,
                        .tlsCertFile = cert,
                        .tlsKeyFile = key};
    auto server = HttpServer::start(0, handler, limits);
    ASSERT_TRUE(server) << server.error().text();

    httplib::SSLClient client("127.0.0.1", (*server)->port());
    client.enable_server_certificate_verification(false);
    const std::string large(3 * 1024 * 1024, 'L');
    const auto streamed = client.Post("/upload", large, "application/octet-stream");
    ASSERT_TRUE(streamed) << httplib::to_string(streamed.error());
    EXPECT_EQ(streamed->status, 201);
    EXPECT_TRUE(received == large);
    EXPECT_GT(pieces, 1u);
    const struct {
        std::string path;
        std::size_t size;
        int status;
    } cases[] = {{"/x", 1024, 200}, {"/x", 1025, 413}, {"/upload", 1025, 201}};
    for (const auto& c : cases) {
        const auto got = client.Post(c.path, std::string(c.size, 'b'), "application/octet-stream");
        ASSERT_TRUE(got) << c.path << " " << c.size;
        EXPECT_EQ(got->status, c.status) << c.path << " " << c.size;
    }
}

// Connections that have not even begun their handshake take no thread either.
TEST_F(TlsListener, ConnectionsThatSayNothingTakeNoThread) {
    const auto handler = [](const ServerRequest&) { return ServerResponse{.status = 200, .body = "here"}; };
    auto server = HttpServer::start(0, handler, {.readTimeout = 120s, .maxConnections = 4, .tlsCertFile = cert, .tlsKeyFile = key});
    ASSERT_TRUE(server) << server.error().text();
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<test::RawConnection>((*server)->port()));
        ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    }
    httplib::SSLClient client("127.0.0.1", (*server)->port());
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(20, 0);
    const auto got = client.Get("/x");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->body, "here");
    int stillWaiting = 0;
    for (const auto& connection : held) stillWaiting += connection->waiting() ? 1 : 0;
    EXPECT_EQ(stillWaiting, 100);
}

// Nor do handshakes left half-done, or half-sent headers after a whole handshake,
// from several addresses: the room does the handshake and reads the header, then
// hands a thread what it decrypted with the connection.
TEST_F(TlsListener, HalfDoneHandshakesAndHalfSentHeadersTakeNoThread) {
    const auto handler = [](const ServerRequest& request) {
        return ServerResponse{.status = 200, .body = request.method + " " + request.body};
    };
    auto server = HttpServer::start(0, handler,
                                    {.readTimeout = 120s, .headerTimeout = 60s, .handshakeTimeout = 60s,
                                     .maxConnections = 4, .maxPerAddress = 16, .tlsCertFile = cert, .tlsKeyFile = key});
    ASSERT_TRUE(server) << server.error().text();
    const int port = (*server)->port();
    std::vector<std::unique_ptr<test::TlsConnection>> halfHeaders;
    std::vector<std::unique_ptr<test::RawConnection>> halfHandshakes;
    for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 8; ++i) {
            halfHeaders.push_back(std::make_unique<test::TlsConnection>(port, from));
            ASSERT_TRUE(halfHeaders.back()->handshaken()) << from << " " << i;
            ASSERT_TRUE(halfHeaders.back()->send("GET /x HTTP/1.1\r\nHost: a\r\n"));
            halfHandshakes.push_back(std::make_unique<test::RawConnection>(port, from));
            // Half a ClientHello.
            ASSERT_TRUE(halfHandshakes.back()->send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
        }
    }
    httplib::SSLClient client("127.0.0.1", port);
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(20, 0);
    const auto got = client.Get("/x");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->body, "GET ");
    int stillWaiting = 0;
    for (const auto& connection : halfHeaders) stillWaiting += connection->waiting() ? 1 : 0;
    for (const auto& connection : halfHandshakes) stillWaiting += connection->waiting() ? 1 : 0;
    EXPECT_EQ(stillWaiting, 48);

    // One that ends its header, a byte at a time, is served.
    for (const char byte : std::string("\r\n")) ASSERT_TRUE(halfHeaders.front()->send(std::string(1, byte)));
    const auto ended = halfHeaders.front()->receiveAll(20s);
    EXPECT_EQ(test::statusOf(ended.bytes), 200) << ended.bytes;
    EXPECT_TRUE(ended.bytes.ends_with("GET ")) << ended.bytes;
}

// While it waits, a handshake is held to its own limit and a header to its own.
TEST_F(TlsListener, AWaitingHandshakeAndHeaderAreHeldToTheirOwnLimits) {
    const auto handler = [](const ServerRequest&) { return ServerResponse{.status = 200, .body = "here"}; };
    const ServerLimits slowHeaders{.readTimeout = 120s, .headerTimeout = 60s, .handshakeTimeout = 1s,
                                   .tlsCertFile = cert, .tlsKeyFile = key};
    auto server = HttpServer::start(0, handler, slowHeaders);
    ASSERT_TRUE(server) << server.error().text();
    test::TlsConnection halfHeader((*server)->port());
    ASSERT_TRUE(halfHeader.handshaken());
    ASSERT_TRUE(halfHeader.send("GET /x HTTP/1.1\r\n"));
    test::RawConnection halfHandshake((*server)->port());
    ASSERT_TRUE(halfHandshake.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    EXPECT_TRUE(halfHandshake.receiveAll(20s).ended) << "the handshake's limit";
    EXPECT_TRUE(halfHeader.waiting()) << "its header's limit is a minute, and began before the handshake's";

    auto quickHeaders = slowHeaders;
    quickHeaders.headerTimeout = 1s;
    quickHeaders.handshakeTimeout = 60s;
    server = HttpServer::start(0, handler, quickHeaders);
    ASSERT_TRUE(server) << server.error().text();
    test::TlsConnection stalled((*server)->port());
    ASSERT_TRUE(stalled.handshaken());
    ASSERT_TRUE(stalled.send("GET /x HTTP/1.1\r\n"));
    EXPECT_TRUE(stalled.receiveAll(20s).ended) << "the header's limit";
}

// What the room decrypted is what the request is made of: a body in the header's
// record, and a header longer than the room reads, arrive whole.
TEST_F(TlsListener, TheBytesReadWhileWaitingAreHandedOverWithTheConnection) {
    const auto handler = [](const ServerRequest& request) {
        return ServerResponse{.status = 200, .body = request.method + " " + request.body};
    };
    auto server = HttpServer::start(0, handler, {.tlsCertFile = cert, .tlsKeyFile = key});
    ASSERT_TRUE(server) << server.error().text();
    std::string longHeader = "GET /x HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 3; ++i) longHeader += "X-Pad-" + std::to_string(i) + ": " + std::string(6000, 'p') + "\r\n";
    const struct {
        std::vector<std::string> pieces; // each sent as a record of its own
        std::string body;
    } cases[] = {
        {{"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"}, "POST hello"},
        {{"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r", "\nhe", "llo"}, "POST hello"},
        {{longHeader + "\r\n"}, "GET "},
        {{longHeader.substr(0, 9000), longHeader.substr(9000) + "\r\n"}, "GET "},
    };
    for (const auto& c : cases) {
        test::TlsConnection connection((*server)->port());
        ASSERT_TRUE(connection.handshaken());
        for (const auto& piece : c.pieces) ASSERT_TRUE(connection.send(piece));
        const auto answer = connection.receiveAll(20s);
        EXPECT_EQ(test::statusOf(answer.bytes), 200) << c.pieces.front().substr(0, 40) << "\n"
                                                      << answer.bytes.substr(0, 200);
        EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n" + c.body)) << c.pieces.front().substr(0, 40);
    }
}

} // namespace
} // namespace velkor::platform
