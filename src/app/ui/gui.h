#pragma once

namespace velkor {

// The interactive interface: serves the local page on 127.0.0.1 and opens its
// window (unless openWindow is false); port 0 lets the system choose.
void runGUI(bool openWindow, int port);

} // namespace velkor
