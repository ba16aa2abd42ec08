#pragma once
// The application window: the local page in a browser's application mode.

#include <string>
#include <vector>

namespace velkor {

// The browser arguments for the page at address: --app, a profile folder of the
// product's own (<data folder>\window), the window size and the switches that keep
// first-run screens and translation offers away.
[[nodiscard]] std::vector<std::string> windowArguments(const std::string& address);

// Starts the first browser candidate that starts with windowArguments, else opens
// address in the default browser. Never fails visibly.
void openAppWindow(const std::string& address);

} // namespace velkor
