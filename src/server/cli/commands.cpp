#include "server/cli/commands.h"

#include <chrono>
#include <ostream>

#include "platform/terminal.h"
#include "server/audit/audit_log.h"
#include "server/cli/command_env.h"

namespace velkor::server {
namespace {

struct Command {
    std::vector<std::string> Words; // the command's own words, before its operands
    std::size_t Operands = 0;       // words after them
    OptionSet Options;
    int (*Run)(const CommandEnv&);
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {{"serve"}, 0, {{"--listen", "--tls-cert", "--tls-key", "--setup", "--max-upload-mb", "--history-days", "--reports-per-hour",
                    "--max-connections-per-address"}, {"--insecure-http", "--technicians-without-code"}}, serve},
        {{"tenant", "add"}, 1, {}, tenantAdd},
        {{"tenant", "list"}, 0, {{}, {"--json"}}, tenantList},
        {{"tenant", "bootstrap"}, 2, {}, tenantBootstrap},
        {{"key", "create"}, 0, {{"--tenant", "--expires-days", "--max-uses"}, {"--quarantine"}}, keyCreate},
        {{"key", "revoke"}, 1, {}, keyRevoke},
        {{"package", "add"},
         1,
         {{"--name", "--class", "--version", "--type", "--args", "--importance", "--hwid", "--hwid-file", "--tenant"},
          {"--everyone"}},
         packageAdd},
        {{"package", "withdraw"}, 1, {}, packageWithdraw},
        {{"package", "promote"}, 1, {}, packagePromote},
        {{"package", "pause"}, 1, {{"--reason"}, {}}, packagePause},
        {{"package", "resume"}, 1, {}, packageResume},
        {{"rollout", "show"}, 0, {}, rolloutShow},
        {{"rollout", "set"}, 2, {}, rolloutSet},
        {{"packages"}, 0, {{}, {"--json"}}, packageList},
        {{"job", "add"}, 0, {{"--machine", "--tenant", "--ref"}, {"--scan", "--install-all", "--approved"}}, jobAdd},
        {{"jobs"}, 0, {{"--machine"}, {"--json"}}, jobList},
        {{"approval", "set"}, 2, {{"--tenant"}, {}}, approvalSet},
        {{"approvals"}, 0, {{"--tenant"}, {"--json"}}, approvalList},
        {{"machines"}, 0, {{"--tenant"}, {"--json"}}, machineList},
        {{"machine", "show"}, 1, {{}, {"--json"}}, machineShow},
        {{"machine", "approve"}, 1, {}, machineApprove},
        {{"machine", "revoke"}, 1, {}, machineRevoke},
        {{"machine", "pilot"}, 2, {}, machinePilot},
        {{"backup"}, 1, {{}, {"--without-packages"}}, backup},
        {{"restore"}, 1, {}, restore},
        {{"migrate"}, 0, {{"--to"}, {}}, migrateTo},
        {{"user", "add"}, 1, {{"--role", "--tenant"}, {}}, userAdd},
        {{"user", "list"}, 0, {{}, {"--json"}}, userList},
        {{"user", "passwd"}, 1, {}, userPasswd},
        {{"user", "disable"}, 1, {}, userDisable},
        {{"user", "enable"}, 1, {}, userEnable},
        {{"user", "remove"}, 1, {}, userRemove},
        {{"user", "unlock"}, 1, {}, userUnlock},
        {{"user", "sessions"}, 1, {{}, {"--revoke"}}, userSessions},
        {{"user", "totp"}, 1, {}, userTotp},
        {{"audit", "verify"}, 0, {}, auditVerify},
        {{"audit", "list"}, 0, {{"--limit"}, {"--json"}}, auditList},
    };
    return table;
}

void printUsage(std::ostream& err) {
    err << "usage: velkor-server COMMAND [--data DIR] [--db URL] ...\n"
           "  serve [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] [--insecure-http] [--setup FILE]\n"
           "        [--max-upload-mb N] [--history-days N] [--reports-per-hour N] [--max-connections-per-address N]\n"
           "        [--technicians-without-code]\n"
           "  tenant add NAME | tenant list [--json] | tenant bootstrap NAME on|off\n"
           "  key create --tenant NAME [--expires-days N] [--max-uses N] [--quarantine]\n"
           "  key revoke KEY\n"
           "  package add FILE --name TEXT --class TEXT --version TEXT --type exe|zip [--args TEXT]\n"
           "              [--importance TEXT] (--hwid ID | --hwid-file FILE) ... [--tenant NAME ...] [--everyone]\n"
           "  package withdraw|promote|resume ID | package pause ID [--reason TEXT] | packages [--json]\n"
           "  rollout show | rollout set NAME VALUE\n"
           "  job add --machine MACHINE (--scan | --install-all | --approved | --ref REF [--ref REF ...])\n"
           "  job add --tenant NAME --approved   (each of its machines: the rows it may install)\n"
           "  jobs --machine MACHINE [--json]\n"
           "  approval set --tenant NAME SUBJECT approved|blocked|none\n"
           "  approvals --tenant NAME [--json]   (what its machines need, and its decisions)\n"
           "  machines [--tenant NAME] [--json]\n"
           "  machine show|approve|revoke MACHINE [--json] | machine pilot MACHINE on|off\n"
           "  backup FILE [--without-packages]   (database, server secret and package files in one archive)\n"
           "  restore FILE   (the server stopped: into the data folder, or into the empty database --db names)\n"
           "  migrate --to postgresql://...   (this SQLite installation into an empty PostgreSQL database)\n"
           "  user add NAME --role admin|technician [--tenant NAME ...]   (the password from the terminal or standard input)\n"
           "  user list [--json] | user passwd NAME   (the password as for user add)\n"
           "  user disable|enable|remove|unlock NAME | user sessions NAME [--revoke]\n"
           "  user totp NAME                  a new authenticator for NAME: prints its otpauth:// URI once, ends its sessions\n"
           "  audit verify | audit list [--limit N] [--json]\n"
           "MACHINE: a machine ID, or #N for installation N.\n"
           "SUBJECT: wu:UPDATE-ID (a Windows Update update) or pkg:N (catalogue package N).\n";
}

bool startsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
    return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// The command args name, found by its words whatever options come with them.
const Command* commandNamed(const std::vector<std::string>& args) {
    OptionSet all{.WithValue = {"--data", "--db"}, .UnknownAsFlags = true};
    for (const auto& command : commands()) {
        all.WithValue.insert(command.Options.WithValue.begin(), command.Options.WithValue.end());
        all.Flags.insert(command.Options.Flags.begin(), command.Options.Flags.end());
    }
    auto loose = parseArguments(args, all);
    if (!loose) return nullptr;
    for (const auto& command : commands()) {
        if (startsWith(loose->Words, command.Words)) return &command;
    }
    return nullptr;
}

} // namespace

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<std::int64_t()>& now, const std::function<Result<std::string>()>& readPassword) {
    const auto refuse = [&](const std::string& why) {
        if (!why.empty()) err << "velkor-server: " << why << "\n";
        printUsage(err);
        return 2;
    };
    const Command* command = commandNamed(args);
    OptionSet options = command != nullptr ? command->Options : OptionSet{};
    options.WithValue.insert({"--data", "--db"});
    auto parsed = parseArguments(args, options);
    if (!parsed) return refuse(parsed.error().text());
    if (command == nullptr) return refuse("");
    if (parsed->Words.size() != command->Words.size() + command->Operands) return refuse("wrong number of arguments");
    parsed->Words.erase(parsed->Words.begin(), parsed->Words.begin() + static_cast<std::ptrdiff_t>(command->Words.size()));
    return command->Run(CommandEnv{*parsed, out, err, now, readPassword});
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::string> readPasswordLine() { return platform::readSecretLine("password: "); }

int failed(const CommandEnv& env, const Error& error) {
    env.Err << "velkor-server: " << error.text() << "\n";
    return 1;
}

Result<DataFolder> CommandEnv::dataFolder() const {
    return openDataFolder(Args.value("--data").value_or(defaultDataFolder));
}

Result<std::string> CommandEnv::auditKey() const {
    auto folder = dataFolder();
    if (!folder) return fail(folder.error());
    auto secret = serverSecret(*folder);
    if (!secret) return fail(secret.error());
    return auditChainKey(*secret);
}

Result<std::unique_ptr<Database>> CommandEnv::database() const {
    if (auto url = Args.value("--db")) return openDatabase(*url);
    auto folder = dataFolder();
    if (!folder) return fail(folder.error());
    return openDatabase("sqlite:" + folder->databaseFile());
}

} // namespace velkor::server
