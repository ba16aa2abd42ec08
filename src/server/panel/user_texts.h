#pragma once
// The panel's refusals about accounts, in Hebrew. Internal to the panel.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "server/panel/user_admin.h"

namespace velkor::server {

inline constexpr std::string_view msgBadRequest = "הבקשה אינה תקינה.";
inline constexpr std::string_view msgAdminsOnly = "רק מנהל יכול לנהל את המשתמשים.";
inline constexpr std::string_view msgBadUserName = "שם משתמש הוא 1 עד 64 תווים, בלי רווחים.";
inline constexpr std::string_view msgBadRole = "התפקיד הוא מנהל או טכנאי.";
inline constexpr std::string_view msgNoTenants = "טכנאי צריך לפחות לקוח אחד.";
inline constexpr std::string_view msgNoSuchTenant = "אחד הלקוחות שנבחרו לא נמצא.";
inline constexpr std::string_view msgTooManyTenants = "אפשר לבחור עד 1000 לקוחות לטכנאי.";
// More tenants than any company keeps: a form cannot make one request run a query per name for megabytes.
inline constexpr std::size_t maxTenantsPerForm = 1000;
inline constexpr std::string_view msgNameTaken = "כבר יש משתמש בשם הזה.";
inline constexpr std::string_view msgWrongCurrent =
    "הסיסמה הנוכחית שגויה, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.";
inline constexpr std::string_view msgNoSuchSession = "ההתחברות לא נמצאה. ייתכן שכבר הסתיימה.";

// error with its Hebrew text when it is one of the accounts' refusals; its kind
// (and so its status) is kept.
static_assert(minPasswordLength == 10 && maxPasswordLength == 1024, "the Hebrew texts below name the lengths");

[[nodiscard]] inline Error inHebrew(const Error& error) {
    static const std::array<std::pair<const Error*, std::string_view>, 4> texts = {{
        {&errNoSuchUser, "המשתמש לא נמצא."},
        {&errLastAdmin, "זהו המנהל הפעיל האחרון: אי אפשר להשבית או להסיר אותו. הוסיפו או הפעילו מנהל אחר קודם."},
        {&errShortPassword, "סיסמה צריכה להכיל לפחות 10 תווים."},
        {&errLongPassword, "סיסמה יכולה להכיל עד 1024 תווים."},
    }};
    for (const auto& [kind, text] : texts) {
        if (error.is(*kind)) return Error(std::string(text), error);
    }
    return error;
}

} // namespace velkor::server
