#include <iostream>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "server/cli/commands.h"

int main(int argc, char** argv) {
    // Whatever any command creates (the database, the secret, packages, backups)
    // holds the fleet's data: nobody but the server's own user reads it.
    velkor::platform::keepNewFilesPrivate();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return velkor::server::runCommand(args, std::cout, std::cerr);
}
