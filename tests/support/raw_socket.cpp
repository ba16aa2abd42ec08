/*
 * Opens a plain TCP connection to a loopback port, writes bytes unchanged and collects what comes
 * back. The platform differences sit in small helpers at the top, and the rest is written once
 * against them. A connection that could not be made is held as noSocket, which each method checks
 * before it touches the socket. The one-call exchange connects, sends and reads to the end, in
 * that order.
 */
#include "support/raw_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
namespace {
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
constexpr int sendFlags = 0;
void receiveLimit(Socket s, std::chrono::seconds limit) {
    // Windows takes this option as a DWORD of milliseconds, POSIX as a timeval.
    const DWORD ms = static_cast<DWORD>(std::chrono::milliseconds(limit).count());
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// Reads the last error, so ask straight after the failed recv, before another socket call can
// change it.
bool timedOut() { return WSAGetLastError() == WSAETIMEDOUT; }
int pollNow(WSAPOLLFD& watched) { return WSAPoll(&watched, 1, 0); }
using PollEntry = WSAPOLLFD;
void startSockets() {
    // Winsock refuses socket calls until WSAStartup has run, so the constructor starts with this.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
}
} // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
namespace {
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) { ::close(s); }
constexpr int sendFlags = MSG_NOSIGNAL; // a server that closed early must not end the test with SIGPIPE
void receiveLimit(Socket s, std::chrono::seconds limit) {
    timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int pollNow(pollfd& watched) { return ::poll(&watched, 1, 0); }
using PollEntry = pollfd;
void startSockets() {}
} // namespace
#endif

namespace velkor::test {

RawConnection::RawConnection(int port, const std::string& from) {
    startSockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binds the address alone; the port stays 0, so the system picks one. An address that does not
    // parse or cannot be bound gives up the connection rather than using another.
    if (s != noSocket && !from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            closeSocket(s);
            s = noSocket;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s != noSocket && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(s);
        s = noSocket;
    }
    socket_ = static_cast<std::intptr_t>(s);
}

RawConnection::~RawConnection() {
    if (connected()) closeSocket(static_cast<Socket>(socket_));
}

bool RawConnection::connected() const { return static_cast<Socket>(socket_) != noSocket; }

void RawConnection::endSending() {
#ifdef _WIN32
    if (connected()) ::shutdown(static_cast<Socket>(socket_), SD_SEND);
#else
    if (connected()) ::shutdown(static_cast<Socket>(socket_), SHUT_WR);
#endif
}

bool RawConnection::send(std::string_view bytes) {
    while (connected() && !bytes.empty()) {
        // send may take only part of the bytes; the loop goes on with the rest.
        const auto n = ::send(static_cast<Socket>(socket_), bytes.data(), static_cast<int>(bytes.size()), sendFlags);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected();
}

bool RawConnection::waiting() const {
    if (!connected()) return false;
    PollEntry watched{};
    watched.fd = static_cast<Socket>(socket_);
    watched.events = POLLIN;
    // A poll of 0 ms returns 0 only when nothing is pending; data, a close or an error all give
    // another value, and no byte is consumed.
    return pollNow(watched) == 0;
}

RawAnswer RawConnection::receiveAll(std::chrono::seconds limit) {
    RawAnswer answer;
    if (!connected()) return {.ended = true};
    const auto s = static_cast<Socket>(socket_);
    // The limit holds for each recv, so it starts anew after every piece received.
    receiveLimit(s, limit);
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // 0 is an orderly close; a negative result other than a timeout, such as a reset, counts
        // as ended too.
        answer.ended = n == 0 || !timedOut();
        return answer;
    }
}

RawAnswer exchangeRaw(int port, std::string_view request, std::chrono::seconds limit, const std::string& from) {
    RawConnection connection(port, from);
    // No connection gives empty bytes with ended false, unlike receiveAll on an unconnected
    // object, which reports ended true.
    if (!connection.connected()) return {};
    connection.send(request); // the server may refuse the rest and answer at once
    return connection.receiveAll(limit);
}

int statusOf(std::string_view answer) {
    // "HTTP/1.1 404" is the shortest form accepted, 12 characters: the space at 8, the digits at 9
    // to 11, added up as 4, 40, 404.
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || answer[8] != ' ') return 0;
    int status = 0;
    for (char c : answer.substr(9, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

} // namespace velkor::test
