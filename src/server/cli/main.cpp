#include <iostream>
#include <string>
#include <vector>

#include "server/cli/commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return velkor::server::runCommand(args, std::cout, std::cerr);
}
