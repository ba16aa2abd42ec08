#pragma once
// The application's one fatal path.

#include <string_view>

namespace velkor {

// Logs message, shows it in an error box titled with the product name and ends the
// process with exit code 1.
[[noreturn]] void fatal(std::string_view message);

} // namespace velkor
