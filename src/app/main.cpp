// VelkorDrivers.exe: hands the arguments after the program name, as UTF-8, to appMain.

#include <string>
#include <vector>

#include "app/entry/app.h"
#include "base/text.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view w(argv[i]);
        args.push_back(velkor::utf16ToUtf8(std::u16string(w.begin(), w.end())));
    }
    return velkor::appMain(args);
}
#else
int main(int argc, char** argv) { return velkor::appMain(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
