#pragma once
// The road's support server: the real velkor-server, which is a Linux program, so
// road.sh runs it on the host beside Wine and carries out its commands when the
// road asks through files in a folder both sides see (VELKOR_ROAD_HOST).

#include <string>
#include <vector>

#include "platform/process.h"

namespace velkor::test {

class HostServer {
public:
    // From what road.sh exports; a missing one fails the test and leaves url() empty.
    HostServer();

    // Where it serves, "http://127.0.0.1:PORT".
    [[nodiscard]] const std::string& url() const { return url_; }

    // Runs "velkor-server args..." on the host, on the serving data folder, to its end.
    [[nodiscard]] platform::ChildExit command(const std::vector<std::string>& args);
    // The same, expecting success; returns its output without the final line feed.
    [[nodiscard]] std::string value(const std::vector<std::string>& args);

    // A file in the shared folder, by its name on this side and on the host's.
    [[nodiscard]] std::string file(const std::string& name) const;
    [[nodiscard]] std::string hostFile(const std::string& name) const;

    // The folder road.sh watches for the road's other asks (the page walk).
    [[nodiscard]] const std::string& folder() const { return folder_; }

private:
    std::string url_;
    std::string folder_; // a Windows name on drive Z:, which Wine maps to the host's /
    int asked_ = 0;
};

} // namespace velkor::test
