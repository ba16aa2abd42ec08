#include "app/ui/gui.h"

#include <string>

#include "common/log.h"

namespace velkor {

// Placeholder until the local page and its window exist: says so in the log.
void runGUI(bool openWindow, int port) {
    logLine("interface mode is not built yet (window " + std::string(openWindow ? "on" : "off") + ", port " +
            std::to_string(port) + ")");
}

} // namespace velkor
