#pragma once
// The interface process measured from outside: the built VelkorDrivers in demo
// mode with --nowindow and a data folder of its own, idle and under polling.

#include <string>

namespace velkor::bench {

// Starts the program beside this one, prints its idle memory and CPU and the
// latency of "/api/state" against a static file with `pollers` clients each
// asking again at once for `seconds`, then ends it.
void printInterfaceFigures(int pollers, double seconds);

} // namespace velkor::bench
