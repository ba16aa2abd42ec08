/*
 * Rebuilds a server's data from a backup, or copies one database straight into another.
 * restoreBackup takes the archive in the order it was written, manifest, secret, then pages and
 * packages, because the reader cannot go back. Rows go through a CopyLoader into the target. A
 * SQLite target is filled in a file beside the real one and moved into place after the whole
 * archive has loaded, and the secret is written last. copyDatabase drives the same loader from
 * another database's read instead of an archive.
 */
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/private_files.h"
#include "server/backup/archive.h"
#include "server/backup/backup.h"
#include "server/backup/logical_copy.h"
#include "server/catalogue/package_store.h"
#include "server/storage/engines.h"

namespace velkor::server {
namespace {

// Bounds on what a backup's entries may hold: far above what a backup writes,
// far below what would exhaust the box.
constexpr std::int64_t maxManifest = 64 * 1024 * 1024;
constexpr std::int64_t maxPage = 256 * 1024 * 1024;
constexpr std::int64_t maxSecret = 1024;

// What the first entry promises about the rest: the outline lets the loader check tables and row
// counts, and the map decides which package entries are accepted.
struct Manifest {
    CopyOutline Outline;
    std::map<std::string, bool> Packages; // digest: whether its file is included
};

// Uppercase digits are refused, so a digest has one spelling and can be compared as text. It also
// keeps slashes and dots out of names that become paths in the package store. The server's secret
// has the same shape and is checked here too.
bool isDigest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<json::Value> entryJson(ArchiveReader& reader, std::int64_t max) {
    auto text = reader.readAll(max);
    if (!text) return fail(text.error());
    return json::parse(*text);
}

Result<Manifest> readManifest(ArchiveReader& reader) {
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    // The outer test was for a read error; this one is for the end of the archive, so an empty
    // archive gets the same answer as one with a foreign first entry.
    if (!*entry || (*entry)->Name != "velkor-backup.json") return fail("this file is not a velkor-server backup");
    auto value = entryJson(reader, maxManifest);
    if (!value) return fail(wrap("the backup's velkor-backup.json", value.error()));
    if (!value->is_object() || value->value("format", 0) != 1 || !value->contains("database")) {
        return fail("the backup is of a form this version does not read");
    }
    auto outline = outlineFromJson((*value)["database"]);
    if (!outline) return fail(outline.error());
    Manifest manifest{.Outline = std::move(*outline), .Packages = {}};
    for (const auto& p : value->value("packages", json::Value::array())) {
        if (!p.is_object() || !p.contains("sha256") || !p["sha256"].is_string() || !isDigest(p["sha256"].get<std::string>())) {
            return fail("the backup's list of packages is damaged");
        }
        // A missing flag counts as not included, so restoreEntries would refuse a file under that
        // digest. If a digest is listed twice, the later entry decides.
        manifest.Packages[p["sha256"].get<std::string>()] = p.value("included", false);
    }
    return manifest;
}

Result<std::string> readSecret(ArchiveReader& reader) {
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry || (*entry)->Name != "server.secret") return fail("the backup holds no server.secret");
    auto text = reader.readAll(maxSecret);
    if (!text) return fail(text.error());
    // The writer ends the secret with a newline. It is trimmed off for the check, and putSecret
    // adds one again.
    const auto secret = std::string(trimSpace(*text));
    if (!isDigest(secret)) return fail("the backup's server.secret is damaged");
    return secret;
}

// Streams the entry into the store without holding it in memory. The digest is known from commit,
// after the last byte, so the comparison can only come then, and a difference fails the whole
// restore.
Result<void> restorePackage(ArchiveReader& reader, const PackageStore& store, const std::string& digest) {
    auto out = store.writer();
    if (!out) return fail(out.error());
    if (auto read = reader.readPieces([&](std::string_view piece) { return out->write(piece); }); !read) return read;
    auto stored = out->commit();
    if (!stored) return fail(stored.error());
    if (stored->SHA256 != digest) return fail("the backup's package " + digest + " is damaged (its digest differs)");
    return {};
}

// Everything after the secret: the pages into the loader, the packages into the store.
Result<RestoreSummary> restoreEntries(ArchiveReader& reader, const Manifest& manifest, CopyLoader& loader,
                                      const PackageStore& store) {
    RestoreSummary summary;
    for (;;) {
        auto entry = reader.next();
        if (!entry) return fail(entry.error());
        if (!*entry) break;
        const auto& name = (*entry)->Name;
        if (name.starts_with("database/") && name.ends_with(".json")) {
            auto page = entryJson(reader, maxPage);
            if (!page) return fail(wrap("the backup's " + name, page.error()));
            if (auto loaded = loader.load(*page); !loaded) return fail(loaded.error());
            // Counted after load has accepted the page, because load is what checks that rows is
            // there and is an array.
            summary.Rows += static_cast<std::int64_t>((*page)["rows"].size());
            continue;
        }
        // The prefix "packages/" is 9 characters, so the rest is the digest. Any other name gives
        // an empty digest, which the manifest cannot hold because its digests have 64 characters,
        // and so falls into the refusal below.
        const auto digest = name.starts_with("packages/") ? name.substr(9) : std::string();
        const auto listed = manifest.Packages.find(digest);
        if (listed == manifest.Packages.end() || !listed->second) {
            return fail("the backup holds a file it does not list: " + terminalField(name));
        }
        if (auto restored = restorePackage(reader, store, digest); !restored) return fail(restored.error());
        ++summary.Packages;
    }
    // Row counts can be judged only now that the last page is in.
    if (auto finished = loader.finish(); !finished) return fail(finished.error());
    for (const auto& [digest, included] : manifest.Packages) {
        // Asks the store and not the archive: a package left out of the backup is not missing if
        // the folder already has its file.
        if (!platform::fileSize(store.pathOf(digest))) summary.MissingPackages.push_back(digest);
    }
    return summary;
}

// A file that is not there counts as removed, so callers can name files that may not exist.
Result<void> removeIfThere(const std::string& path) {
    if (!platform::fileSize(path)) return {};
    return platform::removeFile(path);
}

// Covers the side files of both journal modes, the write-ahead log's -wal and -shm and the
// rollback -journal. It stops at the first file that cannot be removed.
Result<void> removeSqliteFiles(const std::string& file) {
    for (const auto& p : {file, file + "-wal", file + "-shm", file + "-journal"}) {
        if (auto gone = removeIfThere(p); !gone) return gone;
    }
    return {};
}

Result<void> putSecret(const DataFolder& folder, const std::string& secret) {
    if (auto written = platform::writeFileReplacing(folder.secretFile(), secret + "\n"); !written) return written;
    auto closed = platform::restrictFileToOwner(folder.secretFile());
    if (!closed) return fail(closed.error());
    return {};
}

// The database being filled and where it ends up. Both file names stay empty on PostgreSQL, and
// restoreBackup goes by that to decide whether there is anything to move or clear away. Db must be
// closed before either file is moved or removed.
struct Target {
    std::unique_ptr<Database> Db;
    std::string SqliteFile; // empty on PostgreSQL
    std::string LoadingFile;
};

Result<Target> openTarget(const DataFolder& folder, const std::string& databaseUrl) {
    Target target;
    if (databaseUrl.starts_with("postgres://") || databaseUrl.starts_with("postgresql://")) {
        auto db = openDatabase(databaseUrl);
        if (!db) return fail(db.error());
        target.Db = std::move(*db);
        return target;
    }
    // Three forms lead to SQLite: empty means the folder's own file, "sqlite:" is cut off as 7
    // characters, and anything else is taken as a path. So "sqlite:/srv/v.db" gives /srv/v.db,
    // loaded as /srv/v.db.restoring.
    target.SqliteFile = databaseUrl.empty()                  ? folder.databaseFile()
                        : databaseUrl.starts_with("sqlite:") ? databaseUrl.substr(7)
                                                             : databaseUrl;
    // Loaded beside the database and put in its place only when whole.
    target.LoadingFile = target.SqliteFile + ".restoring";
    // An interrupted restore may have left a half-filled file here, and its rows would make
    // CopyLoader::start refuse the database as not empty.
    if (auto cleared = removeSqliteFiles(target.LoadingFile); !cleared) return fail(cleared.error());
    auto db = openSqlite(target.LoadingFile);
    if (!db) return fail(db.error());
    target.Db = std::move(*db);
    return target;
}

// Closing the last connection folds the journal into the file, so the file moved
// into place is whole; the old database's -wal and -shm would otherwise be read
// against the new file and report it malformed.
Result<void> putSqliteInPlace(Target& target) {
    target.Db.reset();
    // A -wal file still there after closing may hold changes the main file lacks. Moving the main
    // file alone would lose them, so this stops while the old database is still in place.
    if (platform::fileSize(target.LoadingFile + "-wal")) return fail("the restored database kept its journal");
    if (auto gone = removeSqliteFiles(target.SqliteFile); !gone) return gone;
    if (auto moved = platform::renameReplacing(target.LoadingFile, target.SqliteFile); !moved) return moved;
    auto closed = platform::restrictFileToOwner(target.SqliteFile);
    if (!closed) return fail(closed.error());
    return {};
}

} // namespace

// The manifest and the secret are read and checked before the target is opened, so a file that is
// no backup fails before anything in the folder or the database is touched.
Result<RestoreSummary> restoreBackup(const std::string& path, const DataFolder& folder, const std::string& databaseUrl) {
    auto reader = ArchiveReader::open(path);
    if (!reader) return fail(reader.error());
    auto manifest = readManifest(*reader);
    if (!manifest) return fail(manifest.error());
    auto secret = readSecret(*reader);
    if (!secret) return fail(secret.error());
    auto target = openTarget(folder, databaseUrl);
    if (!target) return fail(target.error());
    // The loader works on the target's database, so it is confined to this lambda and is gone
    // before Db is reset, on failure and on success alike.
    auto summary = [&]() -> Result<RestoreSummary> {
        auto loader = CopyLoader::start(*target->Db, manifest->Outline);
        if (!loader) return fail(loader.error());
        return restoreEntries(*reader, *manifest, *loader, PackageStore(folder.packagesFolder()));
    }();
    if (!summary) {
        if (!target->LoadingFile.empty()) {
            target->Db.reset();
            (void)removeSqliteFiles(target->LoadingFile);
        }
        return fail(summary.error());
    }
    if (!target->SqliteFile.empty()) {
        if (auto placed = putSqliteInPlace(*target); !placed) return fail(placed.error());
    }
    // Comes after the database is in place, so a restore that fails earlier leaves the folder's
    // present secret as it was.
    if (auto put = putSecret(folder, *secret); !put) return fail(put.error());
    return summary;
}

Result<std::int64_t> copyDatabase(Database& from, Database& to) {
    std::int64_t rows = 0;
    // It can be started only once the outline has been read, which happens inside the read, yet it
    // must outlive the read for finish. Hence the optional, filled before the first page and
    // certain to hold a loader once copied reports success.
    std::optional<CopyLoader> loader;
    auto copied = from.read([&](Session& session) -> Result<void> {
        auto outline = readOutline(session, from.engine());
        if (!outline) return fail(outline.error());
        auto started = CopyLoader::start(to, *outline);
        if (!started) return fail(started.error());
        loader.emplace(std::move(*started));
        return readPages(session, from.engine(), *outline, [&](const json::Value& page) {
            rows += static_cast<std::int64_t>(page["rows"].size());
            return loader->load(page);
        });
    });
    if (!copied) return fail(copied.error());
    if (auto finished = loader->finish(); !finished) return fail(finished.error());
    return rows;
}

} // namespace velkor::server
