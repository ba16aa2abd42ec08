#include "app/entry/fatal.h"

#include <cstdlib>

#include "app/entry/product.h"
#include "common/log.h"
#include "platform/shell.h"

namespace velkor {

void fatal(std::string_view message) {
    logLine(message);
    (void)platform::MessageBox(appTitle, message, platform::mbIconError);
    std::exit(1);
}

} // namespace velkor
