#pragma once
// Facts about the application that several parts show or send.

#include <string_view>

namespace velkor {

inline constexpr std::string_view appVersion = "1.0.1";
inline constexpr std::string_view appTitle = "ולקור דרייברים";

} // namespace velkor
