// A TLS server with a self-signed certificate must be refused: verification is
// never switched off. (POSIX build: the Windows build's TLS is Wine's.)

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT // the Linux build defines it for every user of the header
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/http.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

TEST(Tls, SelfSignedCertificateIsRefused) {
    test::TempDir dir;
    const auto cert = dir.file("cert.pem");
    const auto key = dir.file("key.pem");
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                             "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";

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

} // namespace
} // namespace velkor::platform
