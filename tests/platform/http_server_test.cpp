#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "support/raw_socket.h"

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::string body;
};

Answer send(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request{.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)};
    Answer answer;
    HttpHandlers handlers;
    handlers.onBody = [&answer](std::string_view chunk) {
        answer.body += chunk;
        return true;
    };
    auto sent = httpSend(Context::background(), request, 10s, handlers);
    if (!sent) return {.status = -1, .body = sent.error().text()};
    answer.status = sent->status;
    return answer;
}

// Echoes what it received, so the request's parts can be checked.
ServerResponse echo(const ServerRequest& request) {
    if (request.path == "/throw") throw std::runtime_error("handler fault");
    return {.status = 201,
            .contentType = "application/json; charset=utf-8",
            .headers = {{"X-Frame-Options", "DENY"}},
            .body = request.method + " " + request.path + " t=" + std::to_string(request.query.count("t")) + ":" +
                    (request.query.count("t") ? request.query.at("t") : "") + " token=" +
                    request.header("x-token").value_or("-") + " body=" + request.body};
}

TEST(HttpServer, HandsRequestsToTheHandlerAndItsAnswerBack) {
    auto server = HttpServer::start(0, echo);
    ASSERT_TRUE(server) << server.error().text();
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
    const struct {
        std::string method;
        std::string target;
        std::optional<std::string> body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body_;
    } cases[] = {
        {"GET", "/api/state?t=a%20b&t=second", std::nullopt, {{"X-Token", "abc"}}, 201,
         "GET /api/state t=1:a b token=abc body="},
        {"POST", "/api/install", R"({"ids":["x"]})", {}, 201, R"(POST /api/install t=0: token=- body={"ids":["x"]})"},
        {"POST", "/form?x=1", "t=abc", {{"Content-Type", "application/x-www-form-urlencoded"}}, 201,
         "POST /form t=0: token=- body=t=abc"},
        {"GET", "/throw", std::nullopt, {}, 500, "internal error\n"},
    };
    for (const auto& c : cases) {
        const auto got = send(c.method, base + c.target, c.body, c.headers);
        EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
        EXPECT_EQ(got.body, c.body_) << c.target;
    }
}

TEST(HttpServer, RefusesBodiesOverTheCap) {
    auto server = HttpServer::start(0, echo, {.maxBody = 1024});
    ASSERT_TRUE(server);
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
    EXPECT_EQ(send("POST", base + "/x", std::string(1024, 'a')).status, 201);
    EXPECT_EQ(send("POST", base + "/x", std::string(1025, 'a')).status, 413);
}

TEST(HttpServer, StoppedServerNoLongerAnswersAndItsPortIsBusyWhileItRuns) {
    auto first = HttpServer::start(0, echo);
    ASSERT_TRUE(first);
    const int port = (*first)->port();
    EXPECT_GT(port, 0);
    EXPECT_FALSE(HttpServer::start(port, echo)) << "the port is taken";
    (*first)->stop(2s);
    EXPECT_EQ(send("GET", "http://127.0.0.1:" + std::to_string(port) + "/").status, -1);

    // Started and stopped at once: the stop must not be lost.
    for (int i = 0; i < 20; ++i) {
        auto quick = HttpServer::start(0, echo);
        ASSERT_TRUE(quick);
        (*quick)->stop(2s);
    }
}

// A local program can hold connections without ever finishing a request; it must
// neither keep them for good nor keep the page's polls waiting.
TEST(HttpServer, ATrickledRequestIsCutAtTheLimitWithoutReachingTheHandler) {
    std::atomic<int> handled{0};
    const auto counting = [&handled](const ServerRequest& request) {
        ++handled;
        return echo(request);
    };
    auto server = HttpServer::start(0, counting, {.readTimeout = 2s});
    ASSERT_TRUE(server);
    test::RawConnection slow((*server)->port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
    const auto started = Clock::now();
    // A byte every 200 ms, so that no single read ever waits as long as the limit.
    while (slow.waiting() && Clock::now() - started < 20s) {
        (void)slow.send("a");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(slow.waiting()) << "a trickling client kept its connection for 20 s";
    EXPECT_GE(Clock::now() - started, 1500ms) << "cut well before its limit";
    EXPECT_TRUE(slow.receiveAll(10s).ended);
    EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, AnswersWhileManyConnectionsHangHalfWayThroughTheirHeader) {
    // A limit far beyond the test's length: none of them may be cut to make room.
    auto server = HttpServer::start(0, echo, {.readTimeout = 120s});
    ASSERT_TRUE(server);
    const int port = (*server)->port();
    constexpr int hanging = 300;
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < hanging; ++i) {
        held.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(held.back()->send("GET /api/state HTTP/1.1\r\n")) << "connection " << i;
    }
    const auto got = send("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/state");
    EXPECT_EQ(got.status, 201) << got.body;
    // Answered while every one of them still held its connection, not once they
    // had been cut.
    int stillWaiting = 0;
    for (const auto& connection : held) stillWaiting += connection->waiting() ? 1 : 0;
    EXPECT_EQ(stillWaiting, hanging);
}

} // namespace
} // namespace velkor::platform
