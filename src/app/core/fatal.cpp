#include "app/core/fatal.h"

#include <cstdlib>

#include "common/product.h"
#include "common/log.h"
#include "platform/shell.h"

namespace velkor {

void fatal(std::string_view message) {
    logLine(message);
    (void)platform::showMessageBox(appTitle, message, platform::mbIconError);
    std::exit(1);
}

} // namespace velkor
