#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/private_files.h"
#include "server/storage/engines.h"
#include "server/storage/schema.h"

namespace velkor::server {
namespace {

// Works queued for the writer that one transaction takes at most; more wait for
// the next one.
constexpr std::size_t maxBatch = 64;
constexpr std::size_t maxReaders = 8;
constexpr int busyMillis = 10000;

Error sqliteError(sqlite3* db, std::string_view what) {
    return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One connection with its prepared statements, kept for reuse.
class Connection final : public Session {
public:
    ~Connection() override {
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        sqlite3_close_v2(db_);
    }

    static Result<std::unique_ptr<Connection>> open(const std::string& path, bool reader) {
        auto connection = std::unique_ptr<Connection>(new Connection());
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &connection->db_, flags, nullptr) != SQLITE_OK) {
            return fail(sqliteError(connection->db_, "cannot open " + path));
        }
        sqlite3_busy_timeout(connection->db_, busyMillis);
        // NORMAL keeps every committed transaction through a crash of the process;
        // only a power cut can take the last ones back.
        std::string setup = "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;";
        if (reader) setup += " PRAGMA query_only=ON;";
        if (auto set = connection->script(setup); !set) return fail(set.error());
        return connection;
    }

    Result<std::vector<Row>> query(std::string_view sql, const Params& params) override {
        auto statement = prepared(sql);
        if (!statement) return fail(statement.error());
        sqlite3_stmt* s = *statement;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (auto bound = bind(s, params); !bound) return fail(bound.error());
        std::vector<Row> rows;
        for (;;) {
            const int step = sqlite3_step(s);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) {
                auto error = sqliteError(db_, "query failed");
                sqlite3_reset(s);
                return fail(error);
            }
            rows.push_back(readRow(s));
        }
        sqlite3_reset(s);
        return rows;
    }

    Result<void> script(std::string_view sql) override {
        char* message = nullptr;
        const std::string text(sql);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string why = message != nullptr ? message : "unknown error";
            sqlite3_free(message);
            return fail("database: " + why);
        }
        return {};
    }

    // One writer connection per database file, and BEGIN IMMEDIATE between
    // processes: a write never runs beside another.
    Result<void> lockUntilEnd(std::int64_t) override { return {}; }

private:
    Connection() = default;

    Result<sqlite3_stmt*> prepared(std::string_view sql) {
        std::string key(sql);
        if (auto it = statements_.find(key); it != statements_.end()) return it->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            return fail(sqliteError(db_, "bad statement"));
        }
        statements_.emplace(std::move(key), statement);
        return statement;
    }

    Result<void> bind(sqlite3_stmt* s, const Params& params) {
        if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(s)) {
            return fail("statement takes " + std::to_string(sqlite3_bind_parameter_count(s)) + " parameters, " +
                        std::to_string(params.size()) + " given");
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            int rc = SQLITE_OK;
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(s, at, *number);
            } else if (const auto* text = std::get_if<std::string>(&params[i])) {
                rc = sqlite3_bind_text64(s, at, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                rc = sqlite3_bind_null(s, at);
            }
            if (rc != SQLITE_OK) return fail(sqliteError(db_, "cannot bind a parameter"));
        }
        return {};
    }

    static Row readRow(sqlite3_stmt* s) {
        Row row;
        const int columns = sqlite3_column_count(s);
        row.values.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(s, c)) {
            case SQLITE_NULL: row.values.emplace_back(std::monostate{}); break;
            case SQLITE_INTEGER: row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c))); break;
            default: {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, c));
                row.values.emplace_back(std::string(bytes != nullptr ? bytes : "", sqlite3_column_bytes(s, c)));
            }
            }
        }
        return row;
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// Runs work between BEGIN and COMMIT, or rolls back.
Result<void> transaction(Connection& connection, std::string_view begin, const Work& work) {
    if (auto began = connection.script(begin); !began) return began;
    auto done = work(connection);
    if (done) done = connection.script("COMMIT");
    if (!done) (void)connection.script("ROLLBACK");
    return done;
}

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(std::string path, std::unique_ptr<Connection> writer)
        : path_(std::move(path)), writer_(std::move(writer)), thread_([this](std::stop_token stop) { writeLoop(stop); }) {}

    ~SqliteDatabase() override {
        {
            std::lock_guard lock(queueMutex_);
            thread_.request_stop();
        }
        queued_.notify_all();
        thread_.join();
    }

    Engine engine() const override { return Engine::sqlite; }

    Result<void> write(const Work& work) override {
        std::promise<Result<void>> promise;
        auto future = promise.get_future();
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back({&work, std::move(promise)});
        }
        queued_.notify_one();
        return future.get();
    }

    Result<void> read(const Work& work) override {
        auto connection = takeReader();
        if (!connection) return fail(connection.error());
        auto done = transaction(**connection, "BEGIN", work);
        giveBack(std::move(*connection));
        return done;
    }

    Result<void> backup(const std::string& path) override {
        // A connection of its own: VACUUM INTO reads one snapshot while writes go on.
        auto connection = Connection::open(path_, false);
        if (!connection) return fail(connection.error());
        // VACUUM INTO writes into an empty file as it finds it, so the copy is made
        // private before a byte of it exists; an existing file is refused here.
        if (auto made = platform::createPrivateExclusive(path, ""); !made) return fail(wrap("backup", made.error()));
        auto copied = (*connection)->exec("VACUUM INTO ?", {path});
        if (!copied) (void)platform::removeFile(path);
        return copied;
    }

private:
    struct Queued {
        const Work* work;
        std::promise<Result<void>> done;
    };

    // Takes what is queued, up to maxBatch, into one transaction: one sync to disk
    // for many requests. Each work runs under a savepoint of its own, so a failing
    // one is undone alone.
    void writeLoop(std::stop_token stop) {
        for (;;) {
            std::vector<Queued> batch;
            {
                std::unique_lock lock(queueMutex_);
                queued_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
                if (queue_.empty()) return;
                while (!queue_.empty() && batch.size() < maxBatch) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            runBatch(batch);
        }
    }

    void runBatch(std::vector<Queued>& batch) {
        std::vector<Result<void>> results;
        auto committed = transaction(*writer_, "BEGIN IMMEDIATE", [&](Session& session) -> Result<void> {
            for (auto& item : batch) results.push_back(runSaved(session, *item.work));
            return {};
        });
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].done.set_value(committed ? std::move(results[i]) : Result<void>(fail(committed.error())));
        }
    }

    static Result<void> runSaved(Session& session, const Work& work) {
        if (auto saved = session.script("SAVEPOINT work"); !saved) return saved;
        Result<void> done;
        // PostgreSQL's contract for errWriteConflict, though nothing else writes
        // inside this transaction: a work behaves the same on either engine.
        for (int attempt = 1; attempt <= writeAttempts; ++attempt) {
            try {
                done = work(session);
            } catch (const std::exception& e) {
                done = fail(std::string("database work failed: ") + e.what());
            }
            if (done) break;
            (void)session.script("ROLLBACK TO work");
            if (!done.error().is(errWriteConflict)) break;
        }
        (void)session.script("RELEASE work");
        return done;
    }

    Result<std::unique_ptr<Connection>> takeReader() {
        std::unique_lock lock(readersMutex_);
        readerFree_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < maxReaders; });
        if (!idleReaders_.empty()) {
            auto connection = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return connection;
        }
        ++openReaders_;
        lock.unlock();
        auto opened = Connection::open(path_, true);
        if (!opened) {
            lock.lock();
            --openReaders_;
            readerFree_.notify_one();
        }
        return opened;
    }

    void giveBack(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(readersMutex_);
        idleReaders_.push_back(std::move(connection));
        readerFree_.notify_one();
    }

    const std::string path_;
    std::unique_ptr<Connection> writer_; // the writer thread's alone

    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<Queued> queue_;

    std::mutex readersMutex_;
    std::condition_variable readerFree_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    std::size_t openReaders_ = 0;

    std::jthread thread_; // last: it starts on a fully built object
};

} // namespace

Result<std::unique_ptr<Database>> openSqlite(const std::string& path) {
    // SQLite would create a new database 0644; made here first, it is 0600, and so
    // are the -wal and -shm files SQLite makes with the database's own mode. An
    // existing database fails here and is opened as it is; any other failure is
    // SQLite's to report.
    (void)platform::createPrivateExclusive(path, "");
    auto writer = Connection::open(path, false);
    if (!writer) return fail(writer.error());
    if (auto wal = (*writer)->script("PRAGMA journal_mode=WAL"); !wal) return fail(wal.error());
    auto migrated = transaction(**writer, "BEGIN IMMEDIATE",
                                [](Session& session) { return migrate(session, Engine::sqlite); });
    if (!migrated) return fail(wrap("cannot prepare the database " + path, migrated.error()));
    return std::unique_ptr<Database>(new SqliteDatabase(path, std::move(*writer)));
}

} // namespace velkor::server
