#pragma once
// Which support-server addresses may be spoken to at all.

#include <string_view>

namespace velkor {

// Whether the machine token, the catalogue and packages that later run as SYSTEM
// may travel to url: "https://" with a host, or "http://" only to this machine
// (127.0.0.0/8 in dotted decimal, [::1], localhost: tests and a local proxy).
// Schemes and host names compare without regard to letter case. Anything else,
// the empty text included, is refused.
[[nodiscard]] bool allowedServerURL(std::string_view url);

// Why a refused address is refused, for the settings dialog and the logs.
inline constexpr std::string_view msgServerURLRefused =
    "כתובת השרת חייבת להתחיל ב־https. כתובת http מותרת רק לשרת שבמחשב זה.";

} // namespace velkor
