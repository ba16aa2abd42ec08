// VelkorDrivers-Setup.exe: hands its arguments and what it carries to setupMain.

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/resources.h"
#include "setup/flow.h"
#include "setup_files.h"

int wmain(int argc, wchar_t** argv) {
    const auto args = velkor::argsFromWide(argc, argv);
    const velkor::SetupPayload payload{
        .app = velkor::platform::programResource("PAYLOAD").value_or(""),
        .script = velkor::setup_files::find("register.ps1").value_or(""),
    };
    return velkor::setupMain(args, payload);
}
