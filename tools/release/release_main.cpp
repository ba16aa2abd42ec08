/*
 * Passes the arguments, without the program name, to the tool.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/release/release_tool.h"

int main(int argc, char** argv) {
    return velkor::release::releaseToolMain(std::vector<std::string>(argv + 1, argv + argc), std::cout);
}
