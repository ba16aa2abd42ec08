// The real server's listener against hostile connections, on both engines: bodies
// of methods no route serves, one address's flood of half-sent headers, and
// targets that would turn the panel's redirect into one to another site.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "hostile_fixture.h"
#include "support/raw_socket.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// The server process's resident memory now, in KiB; 0 when it cannot be read.
long residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

std::string chunkOf(const std::string& piece) {
    std::ostringstream size;
    size << std::hex << piece.size();
    return size.str() + "\r\n" + piece + "\r\n";
}

// Methods no route serves (400, as the library answers them), and bodies sent
// where no route reads one: paths of no route, and a route's path with a method
// that takes none (404).
TEST_P(Hostile, AMethodWithoutARouteIsRefusedBeforeItsBodyIsRead) {
    const int pid = server.processId();
    ASSERT_GT(pid, 0);
    const std::string piece(64 * 1024, 'p');
    const struct {
        std::string name;
        std::string head;
        std::string piece;
        int status;
    } cases[] = {
        {"announced", "PRI /panel/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4000000000\r\n\r\n", piece, 400},
        {"chunked", "PRI /panel/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", chunkOf(piece), 400},
        {"no panel route", "POST /panel/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4000000000\r\n\r\n", piece, 404},
        {"no route at all, chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkOf(piece), 404},
        {"a route read without a body", "PUT /api/report.php HTTP/1.1\r\nHost: a\r\nContent-Length: 4000000000\r\n\r\n",
         piece, 404},
        {"a panel route read without a body", "DELETE /panel/api/fleet HTTP/1.1\r\nHost: a\r\nContent-Length: 4000000000\r\n\r\n",
         piece, 404},
    };
    const long before = residentKiB(pid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer comes at once, long before the server's 30 s read limit.
        RawConnection asked(server.port());
        ASSERT_TRUE(asked.send(c.head + c.piece));
        const auto answer = asked.receiveAll(20s);
        EXPECT_EQ(statusOf(answer.bytes), c.status) << answer.bytes;
        EXPECT_TRUE(answer.ended);
        // And a client that pushes its body regardless gets nowhere: 64 MiB sent
        // as fast as the server takes it.
        RawConnection pushing(server.port());
        ASSERT_TRUE(pushing.send(c.head));
        for (int i = 0; i < 1024 && pushing.send(c.piece); ++i) {
        }
    }
    const long grown = residentKiB(pid) - before;
    EXPECT_LT(grown, 8 * 1024) << "the server grew by " << grown << " KiB";
    EXPECT_EQ(agent(acme2, "GET", "/api/jobs.php").Status, 200);
}

TEST_P(Hostile, ThePanelsRedirectStaysOnThisSite) {
    for (const std::string target : {"//evil.example/panel", "/\\evil.example/panel", "/%5cevil.example/panel",
                                     "/%5C%5Cevil.example/panel", "/panel"}) {
        SCOPED_TRACE(target);
        const auto reply = exchange(server.port(), "GET", target);
        EXPECT_EQ(reply.Status, 308);
        EXPECT_EQ(reply.header("Location"), "panel/") << "relative to the target itself";
    }
}

// 1,100 connections from one address each send half a header (past the server's
// 1,024 threads): at most the address's bound of them is kept, each only until the
// header limit, and an agent from another address is answered meanwhile.
TEST_P(Hostile, OneAddressesHalfSentHeadersDoNotStarveAnotherAgent) {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 1100; ++i) {
        flood.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
        (void)flood.back()->send("GET /api/jobs.php HTTP/1.1\r\nHost: a\r\n");
    }
    const auto poll = exchange(server.port(), "GET", "/api/jobs.php", "",
                               {{"X-Machine-Id", "acme-pc-2"}, {"X-Machine-Token", acme2.Token}}, "127.0.0.3");
    EXPECT_EQ(poll.Status, 200) << poll.Body;
    EXPECT_NE(poll.Body.find("\"jobs\":[{"), std::string::npos) << "its job delivered";
    int kept = 0;
    for (const auto& connection : flood) kept += connection->waiting() ? 1 : 0;
    EXPECT_LE(kept, 32) << "the address's bound";

    // The kept ones are cut at the header limit (10 s), well before the 30 s read limit.
    const auto started = std::chrono::steady_clock::now();
    const auto anyWaiting = [&flood] {
        for (const auto& connection : flood) {
            if (connection->waiting()) return true;
        }
        return false;
    };
    while (anyWaiting() && std::chrono::steady_clock::now() - started < 25s) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(anyWaiting()) << "a half-sent header outlived the header limit";
}

} // namespace
} // namespace velkor::test
