#include "app/ui/instance.h"

#include "base/json.h"
#include "common/datadir.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace velkor {

std::string instancePath() { return platform::joinPath(dataDir(), "instance.json"); }

Result<void> writeInstance(const InstanceInfo& info) {
    return platform::writeFileReplacing(instancePath(), json::marshal(info));
}

void removeInstance(const std::string& token) {
    InstanceInfo info;
    const auto text = platform::readFile(instancePath());
    if (!text || !json::unmarshal(*text, info) || info.Token != token) return;
    (void)platform::removeFile(instancePath());
}

std::string pageAddress(int port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
}

std::string existingInstance() {
    using namespace std::chrono_literals;
    auto text = platform::readFile(instancePath());
    if (!text) return "";
    InstanceInfo info;
    if (!json::unmarshal(*text, info) || info.Port == 0) return "";
    const platform::HttpRequest ping{.method = "GET",
                                     .url = "http://127.0.0.1:" + std::to_string(info.Port) + "/api/ping?t=" + info.Token};
    platform::HttpHandlers handlers;
    handlers.wantBody = [](int) { return false; };
    auto answer = platform::httpSend(Context::background(), ping, 1500ms, handlers);
    if (!answer || answer->status != 200) return ""; // stale, or another program on that port
    return pageAddress(info.Port, info.Token);
}

} // namespace velkor
