#include "app/ui/gui.h"

#include "app/core/fatal.h"
#include "app/ui/api.h"
#include "app/ui/instance.h"
#include "app/ui/window.h"
#include "common/log.h"
#include "platform/fs.h"
#include "platform/http_server.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

constexpr auto shutdownGrace = 2s;

// Removes instance.json on every way out once it was written.
class InstanceRecord {
public:
    InstanceRecord(int port, const std::string& token) {
        (void)writeInstance(InstanceInfo{port, token}); // a later start simply won't find us
    }
    ~InstanceRecord() { (void)platform::removeFile(instancePath()); }
    InstanceRecord(const InstanceRecord&) = delete;
    InstanceRecord& operator=(const InstanceRecord&) = delete;
};

// Returns when the process should end: never with --nowindow or while a job runs;
// otherwise idleLimit after the last API request, or firstContactLimit after the
// start when none came.
void watchIdle(App& app, const GuiOptions& options) {
    const auto started = Clock::now();
    while (options.stop.sleepFor(options.watchPeriod)) {
        if (!options.openWindow) continue;
        Clock::time_point lastSeen;
        bool seenOnce = false;
        bool busy = false;
        app.set([&](WorkflowState& s) {
            lastSeen = s.lastSeen;
            seenOnce = s.seenOnce;
            busy = s.busy;
        });
        if (busy) continue;
        const auto now = Clock::now();
        if (seenOnce ? now - lastSeen > options.idleLimit : now - started > options.firstContactLimit) return;
    }
}

} // namespace

void runGUI(const GuiOptions& options) {
    if (const auto running = existingInstance(); !running.empty()) {
        options.showWindow(running);
        return;
    }
    // The handler shares the App: a request still running after the shutdown's
    // grace keeps it alive until it is done.
    auto app = std::make_shared<App>();
    auto server = platform::HttpServer::start(
        options.port, [app, handler = routes(*app)](const platform::ServerRequest& request) { return handler(request); });
    if (!server) fatal("לא ניתן להפעיל את ולקור דרייברים: " + server.error().text());
    const int port = (*server)->port();
    InstanceRecord record(port, app->token());
    logLine("UI at http://127.0.0.1:" + std::to_string(port) + "/");
    if (options.openWindow) options.showWindow(pageAddress(port, app->token()));
    watchIdle(*app, options);
    (*server)->stop(shutdownGrace);
}

void runGUI(bool openWindow, int port) {
    runGUI(GuiOptions{.openWindow = openWindow, .port = port, .showWindow = openAppWindow});
}

} // namespace velkor
