#pragma once
// The real support server program (velkor-server serve), running on 127.0.0.1
// while the object lives, on its own data folder and database (SQLite in that
// folder unless a database URL is given); and its commands, run as the IT
// company's scripts run them. Native builds only.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velkor::test {

class SupportServer {
public:
    // Returns once the server listens; a failed start fails the test and leaves
    // url() empty. serveArgs go to "serve" (TLS, say); db, when given, is the
    // "--db" URL of the server and of every command (a TestDatabase's, say); data,
    // when given, a data folder to share (another server's, behind one balancer).
    explicit SupportServer(std::vector<std::string> serveArgs = {}, std::string db = {}, std::string data = {});
    ~SupportServer();
    SupportServer(const SupportServer&) = delete;
    SupportServer& operator=(const SupportServer&) = delete;

    // "http://127.0.0.1:PORT", or https with TLS
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& dataFolder() const { return data_; }
    // The serving process's identifier (found by its port); 0 when none runs.
    [[nodiscard]] int processId() const;

    // Ends the serving process with SIGKILL, as a power cut would, and returns once
    // it is gone; start() serves again on the same data folder, database and port,
    // returning once it listens (a failed start fails the test).
    void kill();
    void start();
    // Whether something takes connections on the port now.
    [[nodiscard]] bool listening() const;
    // The serving command as start() runs it, for a harness that runs it itself
    // (killAtPoints) while this object is killed.
    [[nodiscard]] platform::ChildSpec serveSpec() const;

    // Runs "velkor-server args... --data DATA" to its end.
    [[nodiscard]] platform::ChildExit command(std::vector<std::string> args) const;
    // The same, expecting success; returns its output without the final line feed.
    [[nodiscard]] std::string value(std::vector<std::string> args) const;

    // Stops the server and returns everything it printed (its log); the rest of
    // the object stays usable for commands.
    [[nodiscard]] std::string stop();

    // A tenant and a key of it; returns the key.
    [[nodiscard]] std::string tenantWithKey(const std::string& tenant) const;

private:
    TempDir dir_;
    std::string data_;
    std::string db_;
    std::vector<std::string> args_;
    bool tls_ = false;
    std::string url_;
    int port_ = 0;
    std::optional<ScopedContext> running_;
    std::string printed_; // written by thread_, read once it has been joined
    std::jthread thread_; // last: started once the rest exists
};

// A port nobody listens on now: the one the system hands a listener of its own.
[[nodiscard]] int freePort();

// The path of the velkor-server program of this build.
[[nodiscard]] std::string supportServerProgram();

} // namespace velkor::test
