// velkor_bench: prints the product's performance figures side by side, each with
// its reference and goal. --small runs the smaller sizes only (what CI runs, to
// prove the program works); --setup PATH reads another setup's size.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent.h"
#include "figures.h"
#include "interface.h"

namespace {

struct Size {
    std::size_t devices, updates, packages;
};

constexpr Size smallSize{200, 50, 2000};
constexpr Size fullSize{2000, 500, 20000};

} // namespace

int main(int argc, char** argv) {
    bool small = false;
    std::string setup = VELKOR_BENCH_SETUP;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            small = true;
        } else if (std::strcmp(argv[i], "--setup") == 0 && i + 1 < argc) {
            setup = argv[++i];
        } else {
            std::fprintf(stderr, "usage: velkor_bench [--small] [--setup PATH]\n");
            return 2;
        }
    }
#ifndef __OPTIMIZE__
    std::printf("note: an unoptimised build; its times are no figures to quote\n");
#endif
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure shows as soon as it is measured
    using namespace velkor::bench;
    const auto smallFigure = measureDriverList(smallSize.devices, smallSize.updates, smallSize.packages);
    printDriverList(smallSize.devices, smallSize.updates, smallSize.packages, smallFigure);
    if (!small) {
        const auto fullFigure = measureDriverList(fullSize.devices, fullSize.updates, fullSize.packages);
        printDriverList(fullSize.devices, fullSize.updates, fullSize.packages, fullFigure);
        std::printf("buildDrivers growth for 10x the inputs: %.1fx the time (decoding: %.1fx)\n",
                    fullFigure.buildSeconds / smallFigure.buildSeconds,
                    fullFigure.decodeSeconds / smallFigure.decodeSeconds);
    }
    printSetupSize(setup);
    printInterfaceFigures(50, small ? 1 : 5);
    printAgentFigures();
    return 0;
}
