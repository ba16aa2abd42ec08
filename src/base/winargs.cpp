/*
 * Quotes arguments in one pass, counting the backslashes directly before the current character,
 * since they need doubling only in front of a quote.
 */
#include "base/winargs.h"

namespace velkor {

std::string quoteWindowsArg(std::string_view arg) {
    if (arg.empty()) return "\"\"";
    const bool hasSpace = arg.find_first_of(" \t") != std::string_view::npos;
    const bool needsEscape = arg.find_first_of("\"\\") != std::string_view::npos;
    if (!hasSpace && !needsEscape) return std::string(arg);

    std::string out;
    out.reserve(arg.size() + 8);
    if (hasSpace) out += '"';
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else {
            // The counted backslashes are already in out; as many again double them, and one more
            // escapes the quote: \" becomes \\\".
            if (c == '"') out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out += c;
    }
    if (hasSpace) {
        // Without doubling, a trailing backslash would escape the closing quote.
        out.append(slashes, '\\');
        out += '"';
    }
    return out;
}

std::string joinWindowsArgs(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += quoteWindowsArg(args[i]);
    }
    return out;
}

} // namespace velkor
