#pragma once
// HAProxy (Debian's package) on 127.0.0.1 in front of servers on other local
// ports, running while the object lives: round robin, each request logged with
// the server that answered it. Native builds only.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velkor::test {

class Balancer {
public:
    // Returns once it listens; a failed start fails the test and leaves url() empty.
    explicit Balancer(const std::vector<int>& serverPorts);
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    // "http://127.0.0.1:PORT"
    [[nodiscard]] const std::string& url() const { return url_; }

    // Stops the balancer and counts the requests each server answered, by its
    // position in serverPorts.
    [[nodiscard]] std::map<int, int> stopAndCount();

private:
    TempDir dir_;
    std::string url_;
    ScopedContext running_{Context::background()};
    platform::ChildExit ended_;
    std::jthread thread_; // last: started once the rest exists
};

} // namespace velkor::test
