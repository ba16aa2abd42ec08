// The PostgreSQL engine: libpq connections in a small pool, one transaction per
// work. Several server processes may share the database, so nothing here assumes
// it is the only writer: the server serialises what must be, and a write that
// loses a serialization conflict, a deadlock or a write conflict runs again.

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/engines.h"
#include "server/storage/schema.h"

namespace velkor::server {
namespace {

// Type OIDs of the columns read back as integers (pg_type.h, stable across versions).
constexpr Oid boolOid = 16;
constexpr Oid int8Oid = 20;
constexpr Oid int2Oid = 21;
constexpr Oid int4Oid = 23;

// The advisory lock that lets one process at a time migrate: any fixed number
// works, as long as nothing else on the server takes it ("Velkor" in ASCII).
constexpr std::int64_t migrationLock = 0x56656C6B6F72;

// Enough for the server's threads without holding many backends of a shared server.
constexpr std::size_t poolLimit = 8;

struct ConnectionClose {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultClear>;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// libpq's messages name the server and the failure, never the password; the URL
// itself is never quoted, since it may carry one.
Error connectionError(std::string_view what, PGconn* connection) {
    return Error(std::string(what) + ": " + trimmed(PQerrorMessage(connection)));
}

Result<Connection> connect(const std::string& url) {
    // Earlier entries are defaults that the URL's own settings override.
    const char* const keywords[] = {"fallback_application_name", "connect_timeout", "dbname", nullptr};
    const char* const values[] = {"velkor-server", "10", url.c_str(), nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) return fail("cannot connect to PostgreSQL: out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return fail(connectionError("cannot connect to PostgreSQL", connection.get()));
    }
    // The server's notices ("relation ... already exists, skipping" for the
    // migrations' own IF NOT EXISTS) are not errors; libpq would print each on
    // standard error, into every command's output.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

// The dialect's "?" placeholders as PostgreSQL's $1..$n. A "?" inside a quoted
// literal or identifier is text, not a placeholder; a doubled quote inside one
// closes and reopens it, which the toggle handles on its own.
std::string numberPlaceholders(std::string_view sql, std::size_t& count) {
    std::string out;
    out.reserve(sql.size() + 16);
    char quote = 0;
    count = 0;
    for (char c : sql) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += '$' + std::to_string(++count);
            continue;
        }
        out += c;
    }
    return out;
}

Value cell(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return std::monostate{};
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
    case boolOid: return std::int64_t{text[0] == 't' ? 1 : 0};
    case int2Oid:
    case int4Oid:
    case int8Oid: return static_cast<std::int64_t>(std::stoll(text));
    default: return std::string(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
    }
}

std::vector<Row> rowsOf(const PGresult* result) {
    std::vector<Row> rows(static_cast<std::size_t>(PQntuples(result)));
    const int columns = PQnfields(result);
    for (int r = 0; r < PQntuples(result); ++r) {
        auto& values = rows[static_cast<std::size_t>(r)].values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) values.push_back(cell(result, r, c));
    }
    return rows;
}

// Parameters travel as text; an integer is declared int8 so that "SELECT ?" and
// overloaded functions see a number, while NULL and text leave the type to the
// server (a text bound to a BIGINT column is read as one).
struct TextParams {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<Oid> types;

    explicit TextParams(const Params& params) : texts(params.size()), values(params.size()), types(params.size()) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                texts[i] = std::to_string(*number);
                types[i] = int8Oid;
            } else if (const auto* text = std::get_if<std::string>(&params[i])) {
                texts[i] = *text;
            }
            if (!std::holds_alternative<std::monostate>(params[i])) values[i] = texts[i].c_str();
        }
    }
};

class PgSession final : public Session {
public:
    explicit PgSession(PGconn* connection) : connection_(connection) {}

    Result<std::vector<Row>> query(std::string_view sql, const Params& params) override {
        std::size_t count = 0;
        const auto numbered = numberPlaceholders(sql, count);
        if (count != params.size()) {
            return fail("the statement has " + std::to_string(count) + " placeholders for " +
                        std::to_string(params.size()) + " parameters: " + std::string(sql));
        }
        const TextParams text(params);
        PgResult result(PQexecParams(connection_, numbered.c_str(), static_cast<int>(params.size()),
                                     text.types.data(), text.values.data(), nullptr, nullptr, 0));
        if (auto ok = check(result.get()); !ok) return fail(ok.error());
        return rowsOf(result.get());
    }

    Result<void> script(std::string_view sql) override {
        PgResult result(PQexec(connection_, std::string(sql).c_str()));
        return check(result.get());
    }

    // Transactions read committed: each statement sees what was committed before
    // it began, so a work that reads after taking the lock sees the previous
    // holder's writes.
    Result<void> lockUntilEnd(std::int64_t key) override { return exec("SELECT pg_advisory_xact_lock(?)", {key}); }

    // Runs a transaction-control statement and returns its command tag.
    Result<std::string> control(const char* sql) {
        PgResult result(PQexec(connection_, sql));
        if (auto ok = check(result.get()); !ok) return fail(ok.error());
        return std::string(PQcmdStatus(result.get()));
    }

    // The SQLSTATE of the last statement that failed, "" when none did.
    [[nodiscard]] const std::string& failedState() const { return failedState_; }
    [[nodiscard]] bool broken() const { return PQstatus(connection_) != CONNECTION_OK; }

private:
    Result<void> check(const PGresult* result) {
        const auto status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return {};
        const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        failedState_ = state != nullptr ? state : "";
        // Without a result (a lost connection) the text is on the connection.
        const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
        if (*message == '\0') message = PQerrorMessage(connection_);
        return fail(trimmed(message));
    }

    PGconn* connection_;
    std::string failedState_;
};

// Up to poolLimit connections, opened when first needed; one that broke is closed
// when handed back and a new one takes its place on demand.
class Pool {
public:
    explicit Pool(std::string url) : url_(std::move(url)) {}

    // A connection is handed back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Pool& pool, Connection connection) : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (connection_) pool_->giveBack(std::move(connection_));
        }
        [[nodiscard]] PGconn* get() const { return connection_.get(); }

    private:
        Pool* pool_;
        Connection connection_;
    };

    Result<Lease> take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !idle_.empty() || open_ < poolLimit; });
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
        ++open_; // the slot is ours while we connect without the lock
        lock.unlock();
        auto connection = connect(url_);
        if (!connection) {
            release();
            return fail(connection.error());
        }
        return Lease(*this, std::move(*connection));
    }

    // After a lost connection the idle ones most likely lost theirs too (a
    // restarted server): they are closed rather than tried one by one.
    void dropIdle() {
        std::vector<Connection> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
            open_ -= closing.size();
        }
        freed_.notify_all();
    }

private:
    void giveBack(Connection connection) {
        const bool reusable = PQstatus(connection.get()) == CONNECTION_OK &&
                              PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
        if (!reusable) {
            connection.reset();
            release();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(connection));
        }
        freed_.notify_one();
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        freed_.notify_one();
    }

    const std::string url_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Connection> idle_;
    std::size_t open_ = 0; // idle and leased
};

bool isConflict(const std::string& state) { return state == "40001" || state == "40P01"; }

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string url) : pool_(std::move(url)) {}

    Engine engine() const override { return Engine::postgres; }

    Result<void> write(const Work& work) override { return transaction("BEGIN", work, true); }

    Result<void> read(const Work& work) override {
        return transaction("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", work, false);
    }

    Result<void> backup(const std::string&) override { return fail("a PostgreSQL database is copied with pg_dump"); }

    // Connects once, so that a wrong URL is reported as such, then migrates.
    // Several processes may start at once: the transaction-scoped lock lets the
    // first migrate and the others find the schema up to date.
    Result<void> open() {
        if (auto lease = pool_.take(); !lease) return fail(lease.error());
        auto migrated = write([](Session& session) -> Result<void> {
            if (auto locked = session.exec("SELECT pg_advisory_xact_lock(?)", {migrationLock}); !locked) {
                return fail(locked.error());
            }
            return migrate(session, Engine::postgres);
        });
        if (!migrated) return fail(wrap("cannot bring the PostgreSQL schema up to date", migrated.error()));
        return {};
    }

private:
    enum class Outcome { done, reconnect, conflict };

    // A write that lost a conflict runs again, up to writeAttempts times in all;
    // a connection found dead before the work started is replaced once, whatever
    // the kind.
    Result<void> transaction(const char* begin, const Work& work, bool retryConflicts) {
        bool reconnected = false;
        int attempts = 0;
        for (;;) {
            Outcome outcome = Outcome::done;
            ++attempts;
            auto result = attempt(begin, work, retryConflicts && attempts < writeAttempts, outcome);
            if (outcome == Outcome::done || (outcome == Outcome::reconnect && reconnected)) return result;
            if (outcome == Outcome::reconnect) reconnected = true;
        }
    }

    Result<void> attempt(const char* begin, const Work& work, bool mayRetry, Outcome& outcome) {
        auto lease = pool_.take();
        if (!lease) return fail(lease.error());
        PgSession session(lease->get());
        if (auto begun = session.control(begin); !begun) {
            if (session.broken()) {
                pool_.dropIdle();
                outcome = Outcome::reconnect;
            }
            return fail(wrap("cannot begin a transaction", begun.error()));
        }
        auto done = work(session);
        if (done) done = commit(session);
        if (!done) {
            if (mayRetry && (isConflict(session.failedState()) || done.error().is(errWriteConflict))) {
                outcome = Outcome::conflict;
            }
            if (!session.broken()) (void)session.control("ROLLBACK");
        }
        return done;
    }

    // PostgreSQL answers COMMIT in a transaction that an error aborted with a
    // rollback: a work that went on after a failed statement wrote nothing, and
    // must not be told it did.
    static Result<void> commit(PgSession& session) {
        auto tag = session.control("COMMIT");
        if (!tag) return fail(wrap("cannot commit", tag.error()));
        if (*tag == "ROLLBACK") return fail("the transaction was rolled back after a statement in it failed");
        return {};
    }

    Pool pool_;
};

} // namespace

Result<std::unique_ptr<Database>> openPostgres(const std::string& url) {
    auto database = std::make_unique<PostgresDatabase>(url);
    if (auto opened = database->open(); !opened) return fail(opened.error());
    return std::unique_ptr<Database>(std::move(database));
}

} // namespace velkor::server
