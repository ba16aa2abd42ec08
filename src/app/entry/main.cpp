// VelkorDrivers.exe: hands the arguments after the program name, as UTF-8, to appMain.

#include <string>
#include <vector>

#include "app/entry/app.h"
#include "base/text.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    const auto args = velkor::argsFromWide(argc, argv);
    return velkor::appMain(args);
}
#else
int main(int argc, char** argv) { return velkor::appMain(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
