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
// How long a closing interface waits for the reports it is still sending (the
// "install" report is started as the installation ends, often just before the
// window goes); each has 45 s of its own, which no one should wait out.
constexpr auto reportGrace = 10s;

// Removes instance.json on every way out once it was written, unless a later
// start has replaced it meanwhile.
class InstanceRecord {
public:
    InstanceRecord(int port, std::string token) : token_(std::move(token)) {
        (void)writeInstance(InstanceInfo{port, token_}); // a later start simply won't find us
    }
    ~InstanceRecord() { removeInstance(token_); }
    InstanceRecord(const InstanceRecord&) = delete;
    InstanceRecord& operator=(const InstanceRecord&) = delete;

private:
    std::string token_;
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
    if (!app->waitForReports(reportGrace)) logLine("report: not sent before the interface ended");
}

void runGUI(bool openWindow, int port) {
    runGUI(GuiOptions{.openWindow = openWindow, .port = port, .showWindow = openAppWindow});
}

} // namespace velkor
