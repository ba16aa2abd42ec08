// setupMain as the user meets it, through the terminal stand-in of the message
// box: each box's text on standard error, the Yes/No answer read from standard
// input. The setup runs in a child process (a copy of this program when it must
// carry a trailer), so that its standard streams, its effective user and the
// trailer it reads are its own.

#include "setup/flow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <utility>

#include "build_settings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/remove_tree.h"
#include "setup/machine.h"
#include "setup/trailer.h"
#include "support/children.h"
#include "support/fake_tools.h"

namespace velkor {
namespace {

using test::Calls;

// Puts answer on standard input, followed by its end.
bool answerOnStandardInput(const std::string& answer) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const bool written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(fds[1]);
    const bool moved = ::dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
    ::close(fds[0]);
    return written && moved;
}

// The setup starts the installed program without waiting for it; waiting here
// lets the test read the program's call only once it has been made.
void waitForStartedPrograms() {
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
}

// Runs as a user without administrator rights for one scope. The effective user
// alone changes, so the original comes back before the process ends (the leak
// checker needs it).
class WithoutAdministratorRights {
public:
    WithoutAdministratorRights() : dropped_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
    ~WithoutAdministratorRights() {
        if (dropped_) (void)::seteuid(0);
    }
    WithoutAdministratorRights(const WithoutAdministratorRights&) = delete;
    WithoutAdministratorRights& operator=(const WithoutAdministratorRights&) = delete;

private:
    bool dropped_;
};

// args: "admin" or "user", what standard input holds, the file to install as the
// application, then the setup's own arguments.
VELKOR_CHILD(setup_main) {
    if (!answerOnStandardInput(args.at(1))) return 97;
    const auto app = platform::readFile(args.at(2));
    if (!app) return 96;
    const std::string script = "\xEF\xBB\xBFparam($Exe)\n";
    const std::vector<std::string> setupArgs(args.begin() + 3, args.end());
    if (args.at(0) == "user") {
        WithoutAdministratorRights user;
        return setupMain(setupArgs, SetupPayload{*app, script});
    }
    const int code = setupMain(setupArgs, SetupPayload{*app, script});
    waitForStartedPrograms();
    return code;
}

const std::string boxTitle = "[ולקור דרייברים – התקנה]\n";

std::string confirmationBox(bool withServer) {
    return boxTitle +
           "ברוכים הבאים להתקנת ולקור דרייברים 1.0.0\n\n"
           "התוכנה סורקת את רכיבי החומרה, מוצאת דרייברים מעודכנים וחתומים, ויוצרת נקודת שחזור לפני כל התקנה.\n\n" +
           (withServer ? "המחשב יחובר לשירות התמיכה של ולקור טכנולוגיה.\n\n" : "") +
           "השימוש בתוכנה, כולל התקנה ועדכון של דרייברים, הוא באחריות המשתמש בלבד. תנאי השימוש המלאים מוצגים בפתיחת "
           "התוכנה.\n\n"
           "להמשיך בהתקנה?\n[y/n] ";
}

const std::string failureBox = boxTitle + "ההתקנה נכשלה:\npowershell.exe: exit status 1 Access denied\n\nלעזרה: " +
                               std::string(supportContact) + "\n";

const std::string rightsBox = boxTitle + "נדרשות הרשאות מנהל כדי להתקין את התוכנה.\n";

enum class Trailer { none, server, emptyServer };

struct FlowCase {
    const char* name;
    std::vector<std::string> args;
    const char* answer; // all that standard input holds
    Trailer trailer;
    bool registrationFails;
    std::string boxes;
    int exitCode;
    Calls calls;
};

void makeExecutable(const std::string& path) {
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_exec | perms::group_exec | perms::others_exec,
                                 std::filesystem::perm_options::add);
}

// The installed application is the fake tool too, so that starting it shows up
// among the calls, as "velkordrivers" with no arguments.
class SetupFlow : public test::MachineInFolder {
protected:
    std::uint64_t appKB = platform::fileSize(test::fakeToolPath()).value_or(0) / 1024;
    std::map<Trailer, std::string> programs{{Trailer::none, test::selfPath()}};

    // The POSIX stand-in writes the application without execute permission; a
    // staging file made executable beforehand keeps its mode when the setup
    // writes over it and renames it into place.
    void allowInstalledProgramToRun() {
        const std::string staging = exe + ".new";
        ASSERT_TRUE(platform::createDirectories(test::dirName(staging)));
        ASSERT_TRUE(platform::writeFile(staging, ""));
        makeExecutable(staging);
    }

    // This program, copied with a trailer appended: the setup reads its own file.
    void carryTrailers() {
        for (const auto& [trailer, url] : {std::pair{Trailer::server, "https://support.example/api/"},
                                           std::pair{Trailer::emptyServer, ""}}) {
            const auto copy = root.file(trailer == Trailer::server ? "with-server" : "with-empty-server");
            test::copyFile(test::selfPath(), copy);
            ASSERT_TRUE(appendTrailer(copy, url, "0123456789abcdef"));
            makeExecutable(copy); // the trailer is appended into a new file
            programs[trailer] = copy;
        }
    }

    void check(const FlowCase& c, const char* rights) {
        SCOPED_TRACE(c.name);
        allowInstalledProgramToRun();
        test::ScopedEnv exit("FAKE_POWERSHELL_EXIT", c.registrationFails ? "1" : "0");
        test::ScopedEnv output("FAKE_POWERSHELL_OUTPUT", c.registrationFails ? "Access denied" : "");
        std::vector<std::string> args = {rights, c.answer, test::fakeToolPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        platform::ChildSpec child{.program = programs.at(c.trailer), .args = test::childArgs("setup_main", args),
                                  .separateErrors = true};
        auto ran = platform::runChild(Context::background(), child);
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->errors, c.boxes);
        EXPECT_EQ(ran->exitCode, c.exitCode);
        EXPECT_EQ(tools.calls(), c.calls);
        // The next case starts on a machine without settings.
        ASSERT_TRUE(platform::removeTree(root.file("ProgramData")));
        ASSERT_TRUE(platform::writeFile(platform::joinPath(tools.path(), "calls.log"), ""));
    }
};

TEST_F(SetupFlow, AsAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "administrator means root here: run the tests as root";
    carryTrailers();
    auto installed = [this](bool withTask) { return installCalls(appKB, withTask); };
    auto installedAndStarted = [&] {
        auto calls = installed(true);
        calls.push_back({"velkordrivers"});
        return calls;
    };
    const FlowCase cases[] = {
        {"declined", {}, "n\n", Trailer::none, false, confirmationBox(false), 0, {}},
        {"\"/s\" is not quiet; no answer", {"/s"}, "", Trailer::server, false, confirmationBox(true), 0, {}},
        {"\"/S\" only counts first; a trailer with an empty server", {"--other", "/S"}, "no\n", Trailer::emptyServer,
         false, confirmationBox(false), 0, {}},
        {"accepted", {}, "y\n", Trailer::server, false, confirmationBox(true), 0, installedAndStarted()},
        {"quiet", {"--quiet", "ignored"}, "", Trailer::server, false, "", 0, installed(true)},
        {"quiet, failing", {"/S"}, "", Trailer::none, true, failureBox, 1, installed(false)},
        {"accepted, failing", {}, "yes\n", Trailer::none, true, confirmationBox(false) + failureBox, 1, installed(false)},
    };
    for (const auto& c : cases) check(c, "admin");
}

TEST_F(SetupFlow, WithoutAdministratorRights) {
    // The POSIX build cannot relaunch itself elevated: the rights box, before any question.
    const FlowCase cases[] = {
        {"interactive", {}, "y\n", Trailer::none, false, rightsBox, 0, {}},
        {"quiet", {"--quiet", "x"}, "", Trailer::none, false, rightsBox, 0, {}},
    };
    for (const auto& c : cases) check(c, "user");
}

} // namespace
} // namespace velkor
