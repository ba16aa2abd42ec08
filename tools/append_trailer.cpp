// append-trailer: personalises a built VelkorDrivers-Setup.exe for one customer by
// appending the configuration trailer (support-server URL and enrolment key).
//
//   append-trailer SETUP.exe --server-url URL [--enroll-key KEY]
//
// Append after stripping: strip would remove the trailer.

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "setup/trailer.h"

namespace {

constexpr const char* usage = "usage: append-trailer SETUP.exe --server-url URL [--enroll-key KEY]\n";

int appendTrailerMain(const std::vector<std::string>& args) {
    std::string setup;
    std::string url;
    std::string key;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if ((arg == "--server-url" || arg == "--enroll-key") && i + 1 < args.size()) {
            (arg == "--server-url" ? url : key) = args[++i];
        } else if (!arg.starts_with("-") && setup.empty()) {
            setup = arg;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (setup.empty() || url.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (auto appended = velkor::appendTrailer(setup, url, key); !appended) {
        std::fprintf(stderr, "append-trailer: %s\n", appended.error().text().c_str());
        return 1;
    }
    return 0;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return appendTrailerMain(velkor::argsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) { return appendTrailerMain(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
