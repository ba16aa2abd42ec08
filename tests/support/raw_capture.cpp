/*
 * Answers one HTTP request on a loopback socket from a thread of its own and hands the received
 * bytes over through a promise. The constructor builds the whole response and is listening before
 * the thread starts, so a client may connect as soon as it has the URL. The other class binds a
 * port without listening on it. Both let the system choose the port and read it back.
 */
#include "support/raw_capture.h"

#include <future>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
constexpr Socket noSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
constexpr int shutBoth = SD_BOTH;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket noSocket = -1;
void closeSocket(Socket s) { ::close(s); }
constexpr int shutBoth = SHUT_RDWR;
#endif

namespace velkor::test {

struct RawCapture::State {
    Socket listener = noSocket;
    int port = 0;
    std::string response;
    std::promise<std::string> captured;
    // Initialised from captured, so it must stay declared after it.
    std::future<std::string> result = captured.get_future();
    std::thread thread;

    void serve() {
        const Socket client = ::accept(listener, nullptr, nullptr);
        // A failed accept, as when the destructor shuts the listener down, still fulfils the
        // promise, so a waiting request() gets an empty text.
        if (client == noSocket) return captured.set_value("");
        std::string data;
        char buffer[4096];
        for (;;) {
            const auto head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto length = data.find("Content-Length: ");
                // Only a Content-Length inside the head counts; one found in the body, or none,
                // means a body of 0 bytes. With the head ending at 100 and a length of 20, reading
                // stops once 124 bytes are there, the 4 being the blank line's "\r\n\r\n".
                const std::size_t body = length == std::string::npos || length > head ? 0 : std::stoul(data.substr(length + 16));
                if (data.size() >= head + 4 + body) break;
            }
            const auto n = ::recv(client, buffer, sizeof buffer, 0);
            // A client that ends early is still answered, and what it sent is kept.
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(client, response.data(), static_cast<int>(response.size()), 0);
        closeSocket(client);
        captured.set_value(data);
    }
};

RawCapture::RawCapture(std::string responseBody, int status, std::size_t missingBytes)
    : state_(std::make_unique<State>()) {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    auto& s = *state_;
    // The default body has 11 bytes; with missingBytes 5 the head announces 16, and the close
    // after sending leaves the client 5 short.
    s.response = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                 "Content-Length: " + std::to_string(responseBody.size() + missingBytes) + "\r\n\r\n" + responseBody;
    s.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(s.listener, 1);
    // The address was bound with port 0, so the port the system picked is known only from
    // getsockname.
    socklen_t size = sizeof address;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size);
    s.port = ntohs(address.sin_port);
    s.thread = std::thread([&s] { s.serve(); });
}

RawCapture::~RawCapture() {
    // Closing alone does not wake an accept() blocked on Linux; shutting it down does.
    ::shutdown(state_->listener, shutBoth);
    closeSocket(state_->listener);
    state_->thread.join();
}

std::string RawCapture::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Call at most once per object: get() takes the text out of the future.
std::string RawCapture::request() { return state_->result.get(); }

RefusingPort::RefusingPort() {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    socket_ = static_cast<std::intptr_t>(s);
    port_ = ntohs(address.sin_port);
}

// Holding the socket until here is what keeps the port taken.
RefusingPort::~RefusingPort() { closeSocket(static_cast<Socket>(socket_)); }

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

} // namespace velkor::test
