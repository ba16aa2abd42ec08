#pragma once

namespace velkor {

// Background agent mode: enrols, reports and runs the server's jobs.
void runAgent();

} // namespace velkor
