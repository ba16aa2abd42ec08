#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "support/children.h"
#include "support/raw_socket.h"

#ifndef _WIN32
#include <sys/resource.h>

#include "support/support_server.h"
#endif

namespace velkor::platform {
namespace {

using namespace std::chrono_literals;
using test::exchangeRaw;
using test::RawAnswer;
using test::RawConnection;
using test::statusOf;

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

// A handler for streamed routes that keeps what it read and how the reading
// ended, and answers with the end's own status.
struct Uploads {
    std::mutex mutex;
    std::string received;
    std::size_t pieces = 0;
    std::optional<BodyEnd> end;
    int called = 0;

    ServerResponse operator()(const ServerRequest& request) {
        if (!request.readBody) return echo(request);
        std::string got;
        std::size_t count = 0;
        const auto ended = request.readBody([&](std::string_view piece) {
            got += piece;
            ++count;
            return got.find("stop") == std::string::npos;
        });
        std::lock_guard lock(mutex);
        ++called;
        received = std::move(got);
        pieces = count;
        end = ended;
        const int status = ended == BodyEnd::whole      ? 201
                           : ended == BodyEnd::tooLarge ? 413
                           : ended == BodyEnd::stopped  ? 400
                                                        : 408;
        return {.status = status, .body = "read " + std::to_string(received.size())};
    }
    std::optional<BodyEnd> endSeen() {
        std::lock_guard lock(mutex);
        return end;
    }
};

ServerLimits uploadLimits() {
    return {.maxBody = 1024,
            .streamed = [](std::string_view method, std::string_view path) {
                return method == "POST" && path == "/upload";
            },
            .maxStreamedBody = 4 * 1024 * 1024};
}

// One piece of a chunked body, and a whole chunked body.
std::string chunk(const std::string& piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
}

std::string chunked(const std::vector<std::string>& pieces) {
    std::string body;
    for (const auto& piece : pieces) body += chunk(piece);
    return body + "0\r\n\r\n";
}

std::string postHead(std::string_view path, std::string_view framing) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(framing) + "\r\n\r\n";
}

// Only the chosen route streams: the same path by another method, and every other
// route, get the whole body under the small cap as before.
TEST(HttpServer, AStreamedRouteReadsItsBodyInPiecesAndOtherRoutesKeepTheirCap) {
    auto uploads = std::make_shared<Uploads>();
    auto server = HttpServer::start(0, [uploads](const ServerRequest& r) { return (*uploads)(r); }, uploadLimits());
    ASSERT_TRUE(server) << server.error().text();
    const int port = (*server)->port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string large(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);

    const auto sent = send("POST", base + "/upload?meta=x", large);
    EXPECT_EQ(sent.status, 201) << sent.body;
    EXPECT_TRUE(uploads->received == large) << "the streamed body arrives whole, byte for byte";
    EXPECT_GT(uploads->pieces, 1u) << "and in pieces";

    const auto chunks = exchangeRaw(port, postHead("/upload", "Transfer-Encoding: chunked") +
                                              chunked({"first ", "second ", "third"}));
    EXPECT_EQ(statusOf(chunks.bytes), 201) << chunks.bytes;
    EXPECT_EQ(uploads->received, "first second third");

    // The server leaves the rest unread, so the answer may be lost to the reset.
    (void)exchangeRaw(port, postHead("/upload", "Content-Length: 6148") + std::string(2048, 'a') + "stop" +
                                std::string(4096, 'b'));
    EXPECT_EQ(uploads->endSeen(), BodyEnd::stopped);

    const struct {
        std::string method;
        std::string path;
        std::size_t size;
        int status;
    } whole[] = {
        {"POST", "/x", 1024, 201},       {"POST", "/x", 1025, 413},      {"PUT", "/upload", 1025, 413},
        {"PUT", "/upload", 1024, 201},   {"POST", "/uploads", 5000, 413}, {"DELETE", "/x", 0, 201},
    };
    const int streamedSoFar = uploads->called;
    for (const auto& c : whole) {
        const auto got = send(c.method, base + c.path, std::string(c.size, 'w'));
        EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.size;
        if (c.status == 201) {
            EXPECT_EQ(got.body, c.method + " " + c.path + " t=0: token=- body=" + std::string(c.size, 'w'));
        }
    }
    const auto multipart = exchangeRaw(port, postHead("/upload", "Content-Type: multipart/form-data; boundary=b\r\n"
                                                                 "Content-Length: 0"));
    EXPECT_EQ(statusOf(multipart.bytes), 415) << "a streamed body is the file's bytes, not a form's parts";
    const auto chunkedWhole = exchangeRaw(port, postHead("/x", "Transfer-Encoding: chunked") +
                                                    chunked({std::string(1000, 'c'), std::string(1000, 'c')}));
    EXPECT_EQ(statusOf(chunkedWhole.bytes), 413) << "a chunked body is held to the cap too";
    EXPECT_EQ(uploads->called, streamedSoFar) << "none of them streamed";
}

// An announced length over the limit is refused before a byte of the body is read;
// a body that grows past it unannounced is cut where it passes it.
TEST(HttpServer, AStreamedBodyOverItsLimitIsRefused) {
    auto uploads = std::make_shared<Uploads>();
    auto server = HttpServer::start(0, [uploads](const ServerRequest& r) { return (*uploads)(r); }, uploadLimits());
    ASSERT_TRUE(server);
    const int port = (*server)->port();

    RawConnection announced(port);
    ASSERT_TRUE(announced.send(postHead("/upload", "Content-Length: " + std::to_string(4 * 1024 * 1024 + 1))));
    const auto refused = announced.receiveAll(10s);
    EXPECT_TRUE(refused.ended) << "answered without waiting for the body";
    EXPECT_EQ(statusOf(refused.bytes), 413) << refused.bytes;
    EXPECT_EQ(uploads->called, 0) << "the handler never saw it";

    const std::string mib(1024 * 1024, 'm');
    RawConnection growing(port);
    ASSERT_TRUE(growing.send(postHead("/upload", "Transfer-Encoding: chunked")));
    for (int i = 0; i < 8 && growing.send(chunk(mib)); ++i) {
    }
    (void)growing.receiveAll(10s);
    EXPECT_EQ(uploads->endSeen(), BodyEnd::tooLarge);
    EXPECT_LE(uploads->received.size(), 4u * 1024 * 1024) << "no byte past the limit reached the handler";
}

// A large upload outlives the request deadline while it keeps its pace; a client
// that stalls, or trickles it, is cut all the same.
TEST(HttpServer, AStreamedBodyIsHeldToAPaceInsteadOfTheRequestDeadline) {
    auto uploads = std::make_shared<Uploads>();
    auto limits = uploadLimits();
    limits.readTimeout = 1s;
    limits.minStreamedRate = 64 * 1024;
    auto server = HttpServer::start(0, [uploads](const ServerRequest& r) { return (*uploads)(r); }, limits);
    ASSERT_TRUE(server);
    const int port = (*server)->port();
    const std::string piece(64 * 1024, 'p');

    RawConnection steady(port);
    ASSERT_TRUE(steady.send(postHead("/upload", "Content-Length: " + std::to_string(piece.size() * 25))));
    for (int i = 0; i < 25; ++i) { // 2.5 s at 640 KiB/s
        ASSERT_TRUE(steady.send(piece)) << "cut at piece " << i;
        std::this_thread::sleep_for(100ms);
    }
    const auto done = steady.receiveAll(10s);
    EXPECT_EQ(statusOf(done.bytes), 201) << done.bytes;
    EXPECT_EQ(uploads->received.size(), piece.size() * 25);

    // The same pace on any other route still meets the request's one deadline.
    RawConnection other(port);
    ASSERT_TRUE(other.send(postHead("/x", "Content-Length: " + std::to_string(piece.size() * 25))));
    int sent = 0;
    for (; sent < 25 && other.waiting(); ++sent) {
        (void)other.send(piece);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, 25) << "another route's body outlived the request's deadline";

    const auto cutOff = [&](const std::string& what, std::chrono::milliseconds every, std::string_view each) {
        RawConnection client(port);
        ASSERT_TRUE(client.send(postHead("/upload", "Content-Length: 4000000") + piece));
        const auto started = Clock::now();
        while (client.waiting() && Clock::now() - started < 20s) {
            if (!each.empty()) (void)client.send(each);
            std::this_thread::sleep_for(every);
        }
        EXPECT_FALSE(client.waiting()) << what << ": kept its connection for 20 s";
        (void)client.receiveAll(10s);
        EXPECT_EQ(uploads->endSeen(), BodyEnd::cut) << what;
    };
    cutOff("stalled", 100ms, "");
    cutOff("trickling a byte every 100 ms", 100ms, "t");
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

#ifndef _WIN32 // the Windows build serves the loopback page of one user, a thread per connection
// Connections that never say a word take no thread: far past the cap of threads, a
// request is answered at once, and none of them is cut to make room.
TEST(HttpServer, ConnectionsThatSayNothingTakeNoThread) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 120s, .maxConnections = 8});
    ASSERT_TRUE(server);
    const int port = (*server)->port();
    constexpr int silent = 300;
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < silent; ++i) {
        held.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    }
    const auto got = send("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/state");
    EXPECT_EQ(got.status, 201) << got.body;
    int stillWaiting = 0;
    for (const auto& connection : held) stillWaiting += connection->waiting() ? 1 : 0;
    EXPECT_EQ(stillWaiting, silent);
}

// Nor do half-sent headers: a plain connection waits apart until its header is
// whole, then takes a thread.
TEST(HttpServer, HalfSentHeadersTakeNoThread) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 120s, .headerTimeout = 60s, .maxConnections = 8});
    ASSERT_TRUE(server);
    const int port = (*server)->port();
    constexpr int halfSent = 300;
    std::vector<std::unique_ptr<test::RawConnection>> held;
    for (int i = 0; i < halfSent; ++i) {
        held.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(held.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << "connection " << i;
    }
    const auto got = send("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/state");
    EXPECT_EQ(got.status, 201) << got.body;
    int stillWaiting = 0;
    for (const auto& connection : held) stillWaiting += connection->waiting() ? 1 : 0;
    EXPECT_EQ(stillWaiting, halfSent);
    // One that hangs up half-way through its header is closed at once, not left
    // until the header's limit.
    held.back()->endSending();
    EXPECT_TRUE(held.back()->receiveAll(20s).ended);
    // One that ends its header, a byte at a time, is served.
    for (const char byte : std::string("\r\n")) ASSERT_TRUE(held.front()->send(std::string(1, byte)));
    const auto answer = held.front()->receiveAll(20s);
    EXPECT_EQ(statusOf(answer.bytes), 201) << answer.bytes;
}

// A server whose process may open few files (256): it serves on the port given
// for up to two minutes.
VELKOR_CHILD(few_files_server) {
    const rlimit few{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
    auto server = HttpServer::start(std::stoi(args.at(0)), echo, {.readTimeout = 120s});
    if (!server) return 2;
    std::this_thread::sleep_for(120s);
    return 0;
}

// Descriptors never run out: past what the server keeps for its own files, the
// newest connection is closed at once instead of waiting unaccepted, and once
// connections end a request is served again.
TEST(HttpServer, ConnectionsNeverTakeTheLastFileDescriptors) {
    const int port = test::freePort();
    ScopedContext running(Context::background(), 3min);
    std::thread child([&] {
        (void)runChild(running, ChildSpec{.program = test::selfPath(),
                                          .args = test::childArgs("few_files_server", {std::to_string(port)})});
    });
    const auto started = Clock::now();
    while (!RawConnection(port).connected() && Clock::now() - started < 60s) std::this_thread::sleep_for(50ms);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<RawConnection>(port));
    const auto refused = exchangeRaw(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 20s);
    EXPECT_TRUE(refused.ended) << "closed at once, not left unaccepted";
    int kept = 0;
    for (const auto& connection : held) kept += connection->waiting() ? 1 : 0;
    EXPECT_GT(kept, 100);
    EXPECT_LT(kept, 256 - 32) << "a reserve stays for the server's own files";
    held.clear();
    Answer again;
    for (int i = 0; i < 100 && again.status != 201; ++i) {
        again = send("GET", "http://127.0.0.1:" + std::to_string(port) + "/again");
        if (again.status != 201) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(again.status, 201) << again.body;
    running.cancel();
    child.join();
}
#endif

// A silent connection is served once it speaks, and closed if it never does.
TEST(HttpServer, ASilentConnectionIsServedWhenItSpeaksAndClosedAfterTheLimit) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 2s});
    ASSERT_TRUE(server);
    test::RawConnection late((*server)->port());
    test::RawConnection mute((*server)->port());
    std::this_thread::sleep_for(500ms); // both are waiting apart by now
    ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto answer = late.receiveAll(10s);
    EXPECT_EQ(statusOf(answer.bytes), 201) << answer.bytes;
    EXPECT_NE(answer.bytes.find("GET /late"), std::string::npos);
    const auto started = Clock::now();
    while (mute.waiting() && Clock::now() - started < 20s) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(mute.waiting()) << "a connection that never spoke was kept for 20 s";
    EXPECT_GE(Clock::now() - started, 1s) << "closed well before its limit";
    const auto closed = mute.receiveAll(5s);
    EXPECT_TRUE(closed.ended);
    EXPECT_TRUE(closed.bytes.empty());
}

// A method no route serves is refused as soon as its header is read: the library
// would read its body whole into memory, under a limit raised for the uploads.
TEST(HttpServer, AMethodWithoutARouteIsRefusedBeforeItsBodyIsRead) {
    std::atomic<int> handled{0};
    auto limits = uploadLimits();
    limits.maxStreamedBody = 4ull * 1024 * 1024 * 1024; // as the support server's
    limits.readTimeout = 60s; // an answer that waited for the body would come long after the test's wait
    auto server = HttpServer::start(0, [&handled](const ServerRequest& r) { ++handled; return echo(r); }, limits);
    ASSERT_TRUE(server) << server.error().text();
    const std::string piece(64 * 1024, 'p');
    const struct {
        std::string name;
        std::string request;
    } cases[] = {
        {"announced", "PRI /panel/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4000000000\r\n\r\n" + piece},
        {"chunked", "PRI /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(piece) + chunk(piece)},
    };
    for (const auto& c : cases) {
        RawConnection attacker((*server)->port());
        ASSERT_TRUE(attacker.send(c.request)) << c.name;
        const auto answer = attacker.receiveAll(20s);
        EXPECT_EQ(statusOf(answer.bytes), 400) << c.name << ": " << answer.bytes;
        EXPECT_TRUE(answer.ended) << c.name;
    }
    EXPECT_EQ(handled.load(), 0);
}

// The header has its own, shorter limit: a thread is held while it trickles in.
TEST(HttpServer, AHeaderMustBeWholeWithinTheHeaderLimit) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 60s, .headerTimeout = 2s});
    ASSERT_TRUE(server);
    RawConnection slow((*server)->port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
    const auto started = Clock::now();
    while (slow.waiting() && Clock::now() - started < 40s) {
        (void)slow.send("a");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(slow.waiting()) << "a trickled header outlived its limit";
    EXPECT_GE(Clock::now() - started, 1500ms) << "cut well before its limit";

    // Once the header is whole, the body has the rest of the request's time.
    RawConnection steady((*server)->port());
    ASSERT_TRUE(steady.send(postHead("/x", "Content-Length: 30")));
    for (int i = 0; i < 30 && steady.waiting(); ++i) {
        (void)steady.send("b");
        std::this_thread::sleep_for(150ms); // 4.5 s in all, past the header limit
    }
    const auto answer = steady.receiveAll(20s);
    EXPECT_EQ(statusOf(answer.bytes), 201) << answer.bytes;
}

// One address cannot take every connection: past its bound the newest are closed
// at once (newest as the server takes them up), another address is served
// meanwhile, and a place that is let go can be taken again.
TEST(HttpServer, ConnectionsAreBoundedPerAddress) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 60s, .headerTimeout = 60s, .maxPerAddress = 4});
    ASSERT_TRUE(server);
    const int port = (*server)->port();
    std::vector<std::unique_ptr<RawConnection>> opened;
    for (int i = 0; i < 6; ++i) {
        opened.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(opened.back()->send("GET / HTTP/1.1\r\n")) << "connection " << i;
    }
    const auto waitingOnes = [&opened] {
        std::vector<RawConnection*> waiting;
        for (const auto& connection : opened) {
            if (connection->waiting()) waiting.push_back(connection.get());
        }
        return waiting;
    };
    const auto started = Clock::now();
    while (waitingOnes().size() > 4 && Clock::now() - started < 20s) std::this_thread::sleep_for(20ms);
    auto held = waitingOnes();
    ASSERT_EQ(held.size(), 4u) << "two of one address's six are closed, not kept waiting";
    for (const auto& connection : opened) {
        if (!connection->waiting()) {
            EXPECT_TRUE(connection->receiveAll(5s).bytes.empty()) << "closed unserved";
        }
    }

    const auto other = exchangeRaw(port, "GET /other HTTP/1.1\r\nHost: a\r\n\r\n", 20s, "127.0.0.3");
    EXPECT_EQ(statusOf(other.bytes), 201) << other.bytes;
    EXPECT_EQ(waitingOnes().size(), 4u) << "none of the four was cut to make room";

    ASSERT_TRUE(held.back()->send("Host: a\r\n\r\n"));
    EXPECT_EQ(statusOf(held.back()->receiveAll(20s).bytes), 201);
    // The place comes free once the server has closed its side.
    RawAnswer again;
    for (int i = 0; i < 100 && statusOf(again.bytes) != 201; ++i) {
        again = exchangeRaw(port, "GET /again HTTP/1.1\r\nHost: a\r\n\r\n", 20s, "127.0.0.2");
        if (statusOf(again.bytes) != 201) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(statusOf(again.bytes), 201) << "a freed place is taken again";
}

// What the metrics show as open connections: each one, waiting for its header or
// served, until the server has closed it.
TEST(HttpServer, CountsTheConnectionsOpenNow) {
    auto server = HttpServer::start(0, echo, {.readTimeout = 60s, .headerTimeout = 60s});
    ASSERT_TRUE(server);
    const auto openOnceItIs = [&](std::size_t expected) {
        for (const auto until = Clock::now() + 30s; (*server)->openConnections() != expected && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
        }
        return (*server)->openConnections();
    };
    EXPECT_EQ((*server)->openConnections(), 0u);
    std::vector<std::unique_ptr<RawConnection>> opened;
    for (int i = 0; i < 3; ++i) {
        opened.push_back(std::make_unique<RawConnection>((*server)->port()));
        ASSERT_TRUE(opened.back()->send("GET / HTTP/1.1\r\n")) << "connection " << i;
    }
    EXPECT_EQ(openOnceItIs(3), 3u);
    opened.pop_back();
    EXPECT_EQ(openOnceItIs(2), 2u);
    opened.clear();
    EXPECT_EQ(openOnceItIs(0), 0u);
}

} // namespace
} // namespace velkor::platform
