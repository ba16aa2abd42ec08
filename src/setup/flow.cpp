#include "setup/flow.h"

#include "base/text.h"
#include "build_settings.h"
#include "common/installation.h"
#include "common/product.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "setup/trailer.h"

namespace velkor {
namespace {

constexpr std::string_view title = "ולקור דרייברים – התקנה";

bool quietRequested(const std::vector<std::string>& args) {
    return !args.empty() && (args[0] == "/S" || args[0] == "--quiet");
}

void startInstalledApp() {
    platform::ChildSpec app{.program = installedExe()};
    (void)platform::startChild(app); // the installation already succeeded
}

} // namespace

std::string confirmationText(bool withServer) {
    std::string text = "ברוכים הבאים להתקנת ולקור דרייברים " + std::string(productVersion) +
                       "\n\nהתוכנה סורקת את רכיבי החומרה, מוצאת דרייברים מעודכנים וחתומים, ויוצרת נקודת שחזור לפני כל "
                       "התקנה.\n\n";
    if (withServer) text += "המחשב יחובר לשירות התמיכה של ולקור טכנולוגיה.\n\n";
    text += "השימוש בתוכנה, כולל התקנה ועדכון של דרייברים, הוא באחריות המשתמש בלבד. תנאי השימוש המלאים מוצגים בפתיחת "
            "התוכנה.\n\n";
    text += "להמשיך בהתקנה?";
    return text;
}

int setupMain(const std::vector<std::string>& args, const SetupPayload& payload) {
    if (!platform::isAdmin()) {
        if (!platform::relaunchElevated(args)) {
            (void)platform::showMessageBox(title, "נדרשות הרשאות מנהל כדי להתקין את התוכנה.", platform::mbIconError);
        }
        return 0;
    }
    const bool quiet = quietRequested(args);
    const Overlay overlay = readOverlay(); // problems only mean: no server settings
    std::string serverURL = overlay.ServerURL;
    if (serverURL.empty()) serverURL = trimRight(defaultServerURL, '/');

    if (!quiet) {
        const int answer = platform::showMessageBox(title, confirmationText(!serverURL.empty()),
                                                platform::mbYesNo | platform::mbIconQuestion);
        if (answer != platform::idYes) return 0;
    }
    if (auto installed = install(Context::background(), serverURL, overlay.EnrollKey, payload, overlay.AllowedSigners); !installed) {
        (void)platform::showMessageBox(title,
                                   "ההתקנה נכשלה:\n" + installed.error().text() + "\n\nלעזרה: " + std::string(supportContact),
                                   platform::mbIconError);
        return 1;
    }
    if (!quiet) startInstalledApp();
    return 0;
}

} // namespace velkor
