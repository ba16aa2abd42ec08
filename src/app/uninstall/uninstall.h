#pragma once

namespace velkor {

// Removes the whole product (started by the uninstall entry).
void runUninstall();

} // namespace velkor
