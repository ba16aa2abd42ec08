/*
 * Writes a backup in two stages. Inside one database read it gathers the outline and the list of
 * package files, then adds the manifest, the secret and the pages of rows. After the read it
 * streams in the package files and finishes the archive. The manifest comes first though it
 * describes what follows, so counts and files are settled before it is written. A failure on the
 * way drops the writer, which deletes the partial file.
 */
#include <algorithm>

#include "base/json.h"
#include "platform/fs.h"
#include "server/backup/archive.h"
#include "server/backup/backup.h"
#include "server/backup/logical_copy.h"
#include "server/catalogue/package_store.h"

namespace velkor::server {
namespace {

struct PackageFile {
    std::string SHA256;
    std::int64_t Size = 0;
    // Looked up once and used twice, for the manifest's included flag and for adding the file, so
    // the two agree even if the store changes in between.
    bool Present = false;
};

// A file recorded in both tables, or several times in one, comes out as a single entry: grouping
// by digest merges them, and MAX picks one size for the group. Without it the same file would be
// archived twice.
Result<std::vector<PackageFile>> packageFiles(Session& session, const PackageStore& store) {
    // The store holds the agent's versions beside the packages.
    auto rows = session.query("SELECT sha256, MAX(size) FROM (SELECT sha256, size FROM packages UNION ALL "
                              "SELECT sha256, size FROM agent_versions) files GROUP BY sha256 ORDER BY sha256",
                              {});
    if (!rows) return fail(rows.error());
    std::vector<PackageFile> files;
    for (const auto& row : *rows) {
        PackageFile file{.SHA256 = row.text(0), .Size = row.integer(1), .Present = false};
        file.Present = platform::fileSize(store.pathOf(file.SHA256)).has_value();
        files.push_back(std::move(file));
    }
    return files;
}

json::Value manifest(const CopyOutline& outline, const std::vector<PackageFile>& files, bool withPackages,
                     Engine engine, std::int64_t now) {
    json::Value packages = json::Value::array();
    for (const auto& f : files) {
        packages.push_back({{"sha256", f.SHA256}, {"size", f.Size}, {"included", withPackages && f.Present}});
    }
    // readManifest accepts format 1 alone, so a change to this shape has to be made on both sides.
    return {{"format", 1},
            {"created", now},
            {"engine", engine == Engine::sqlite ? "sqlite" : "postgres"},
            {"database", outlineToJson(outline)},
            {"packages", packages}};
}

// Page 7 becomes database/000007.json. From seven digits on there is no padding, and the size test
// keeps the unsigned subtraction from wrapping round.
std::string pageName(std::int64_t n) {
    auto digits = std::to_string(n);
    return "database/" + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits + ".json";
}

} // namespace

Result<BackupSummary> writeBackup(const DataFolder& folder, Database& db, const std::string& path, bool withPackages,
                                  std::int64_t now) {
    auto secret = storedServerSecret(folder);
    if (!secret) return fail(secret.error());
    // The first test was for a failed read, this one is for a folder without a secret. Both come
    // before the archive is created, so no file is left behind.
    if (!*secret) return fail("the data folder " + folder.Path + " has no server.secret: nothing to back up with it");
    const PackageStore store(folder.packagesFolder());
    auto archive = ArchiveWriter::create(path);
    if (!archive) return fail(archive.error());
    BackupSummary summary;
    std::vector<PackageFile> files;
    bool ran = false;
    auto copied = db.read([&](Session& session) -> Result<void> {
        // Entries already in the archive cannot be taken back, so a repeated run of this callback
        // would append a second manifest and the rows again. It fails instead.
        if (std::exchange(ran, true)) return fail("the backup's read was run twice");
        auto outline = readOutline(session, db.engine());
        if (!outline) return fail(outline.error());
        auto listed = packageFiles(session, store);
        if (!listed) return fail(listed.error());
        files = std::move(*listed);
        const auto head = json::write(manifest(*outline, files, withPackages, db.engine(), now));
        if (auto added = archive->addBytes("velkor-backup.json", head); !added) return added;
        if (auto added = archive->addBytes("server.secret", **secret + "\n"); !added) return added;
        std::int64_t pages = 0;
        return readPages(session, db.engine(), *outline, [&](const json::Value& page) {
            // Raised before use, so pages are numbered from 1.
            summary.Rows += static_cast<std::int64_t>(page["rows"].size());
            return archive->addBytes(pageName(++pages), json::write(page));
        });
    });
    if (!copied) return fail(copied.error());
    // Package files never change under their digest, so they need not come from
    // inside the transaction.
    for (const auto& f : files) {
        // Reported even when packages are left out, since the database names the file either way.
        if (!f.Present) summary.MissingPackages.push_back(f.SHA256);
        if (!withPackages || !f.Present) continue;
        if (auto added = archive->addFile("packages/" + f.SHA256, store.pathOf(f.SHA256)); !added) return fail(added.error());
        ++summary.Packages;
    }
    if (auto done = archive->finish(); !done) return fail(done.error());
    return summary;
}

} // namespace velkor::server
