#pragma once
// The interface mode: one server per machine for the local page, its window, and
// the end of the process once the window has gone.

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"

namespace velkor {

struct GuiOptions {
    bool openWindow = true; // false with --nowindow: serve until killed
    int port = 0;           // 0: the system chooses
    // Opens the window on a page address (tests record it instead).
    std::function<void(const std::string&)> showWindow;
    // The idle watch: how often it looks, how long after the last API request the
    // process ends, and how long it waits for the first one.
    Clock::duration watchPeriod = std::chrono::seconds(3);
    Clock::duration idleLimit = std::chrono::seconds(20);
    Clock::duration firstContactLimit = std::chrono::seconds(120);
    // Ends serving when it ends (tests); the product passes one that never does.
    Context stop = Context::background();
};

// Shows a running interface when one answers (a window on its address, also with
// --nowindow) and returns; otherwise serves the page and the API on 127.0.0.1,
// records instance.json while it serves, opens the window and returns once the
// idle watch ends it. A listener that cannot be opened ends the process through
// fatal.
void runGUI(const GuiOptions& options);

// runGUI with the product's window and time limits.
void runGUI(bool openWindow, int port);

} // namespace velkor
