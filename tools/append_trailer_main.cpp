#include <string>
#include <vector>

#include "base/text.h"
#include "tools/append_trailer.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return velkor::appendTrailerMain(velkor::argsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) { return velkor::appendTrailerMain(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
