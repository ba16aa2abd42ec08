#include <ostream>

#include "platform/file_lock.h"
#include "server/backup/backup.h"
#include "server/cli/command_env.h"

namespace velkor::server {
namespace {

// The folder alone, for a command that must not run beside a server.
Result<platform::FileLock> folderAlone(const DataFolder& folder) {
    auto lock = platform::FileLock::tryAcquire(folder.lockFile(), platform::FileLock::Mode::exclusive);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("a server is running on " + folder.Path + ": stop it first (systemctl stop velkor-server)");
    return std::move(**lock);
}

void listMissing(const CommandEnv& env, const std::vector<std::string>& missing, std::string_view why) {
    if (missing.empty()) return;
    env.Err << "velkor-server: " << missing.size() << " package files " << why << ":\n";
    for (const auto& digest : missing) env.Err << "  " << digest << "\n";
}

} // namespace

int backup(const CommandEnv& env) {
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto db = env.database();
    if (!db) return failed(env, db.error());
    const bool withPackages = !env.Args.flag("--without-packages");
    auto done = writeBackup(*folder, **db, env.Args.Words[0], withPackages, env.Now());
    if (!done) return failed(env, done.error());
    env.Out << "backed up " << done->Rows << " rows and " << done->Packages << " package files to "
            << env.Args.Words[0] << "\n";
    listMissing(env, done->MissingPackages, "the database names are missing from the store and not in the backup");
    return 0;
}

int restore(const CommandEnv& env) {
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto alone = folderAlone(*folder);
    if (!alone) return failed(env, alone.error());
    auto done = restoreBackup(env.Args.Words[0], *folder, env.Args.value("--db").value_or(""));
    if (!done) return failed(env, done.error());
    env.Out << "restored " << done->Rows << " rows and " << done->Packages << " package files into " << folder->Path
            << "\n";
    listMissing(env, done->MissingPackages, "are missing (add them again with package add; their downloads fail until then)");
    return 0;
}

int migrateTo(const CommandEnv& env) {
    const auto to = env.Args.value("--to").value_or("");
    if (!to.starts_with("postgres://") && !to.starts_with("postgresql://")) {
        return failed(env, Error("migrate needs --to postgresql://... (an empty PostgreSQL database)"));
    }
    const auto source = env.Args.value("--db").value_or("");
    if (source.starts_with("postgres://") || source.starts_with("postgresql://")) {
        return failed(env, Error("migrate copies a SQLite installation; --db names a PostgreSQL database"));
    }
    auto folder = env.dataFolder();
    if (!folder) return failed(env, folder.error());
    auto alone = folderAlone(*folder);
    if (!alone) return failed(env, alone.error());
    auto from = env.database();
    if (!from) return failed(env, from.error());
    auto target = openDatabase(to);
    if (!target) return failed(env, target.error());
    auto rows = copyDatabase(**from, **target);
    if (!rows) return failed(env, rows.error());
    env.Out << "copied " << *rows << " rows; from now on run every command and the service with --db " << to << "\n";
    return 0;
}

} // namespace velkor::server
