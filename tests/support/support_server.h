#pragma once
// The real support server program (velkor-server serve), running on 127.0.0.1
// while the object lives, on its own data folder and database (SQLite in that
// folder unless a database URL is given); and its commands, run as the IT
// company's scripts run them. Native builds only.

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
    // "--db" URL of the server and of every command (a TestDatabase's, say).
    explicit SupportServer(std::vector<std::string> serveArgs = {}, std::string db = {});
    ~SupportServer();
    SupportServer(const SupportServer&) = delete;
    SupportServer& operator=(const SupportServer&) = delete;

    // "http://127.0.0.1:PORT", or https with TLS
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& dataFolder() const { return data_; }
    // The serving process's identifier (found by its data folder); 0 when none runs.
    [[nodiscard]] int processId() const;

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
    std::string url_;
    int port_ = 0;
    std::string printed_; // written by thread_, read once it has been joined
    ScopedContext running_{Context::background()};
    std::jthread thread_; // last: started once the rest exists
};

// The path of the velkor-server program of this build.
[[nodiscard]] std::string supportServerProgram();

} // namespace velkor::test
