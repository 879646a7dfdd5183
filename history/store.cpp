#include "history/store.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "history/libraries.h"
#include "toolkit/conditions.h"

namespace coilfit::history {
namespace {

using toolkit::InputError;

// Type identifiers of PostgreSQL's built-in types (pg_type.oid), as libpq reports them.
constexpr Oid ByteaType = 17;
constexpr Oid Int8Type = 20;
constexpr Oid Int2Type = 21;
constexpr Oid Int4Type = 23;
constexpr Oid Float4Type = 700;
constexpr Oid Float8Type = 701;
constexpr Oid NumericType = 1700;

std::string RealText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// ---- SQLite ------------------------------------------------------------------

class SqliteConnection final : public Connection {
public:
    SqliteConnection(const std::string& path, bool create)
        : path_(path), sqlite_(LoadSqlite(path + ": cannot open the results database")) {
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            throw InputError(path + ": not a regular file, so not a results database");
        }
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
        if (sqlite_.sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite_.sqlite3_errmsg(db_) : "out of memory";
            sqlite_.sqlite3_close(db_);
            throw InputError(path + ": cannot open the results database: " + message);
        }
        sqlite_.sqlite3_busy_timeout(db_, BusyTimeoutMilliseconds);
        try {
            // Readers and one writer at a time, without blocking each other.
            const std::vector<Row> mode = Query("PRAGMA journal_mode=WAL", {});
            if (mode.empty() || TextOf(mode[0][0]) != "wal") {
                throw InputError(path + ": the results database cannot be put in WAL mode");
            }
            Query("PRAGMA foreign_keys=ON", {});
            Query("SELECT count(*) FROM sqlite_master", {});
        } catch (const DatabaseError& e) {
            Close();
            throw InputError(e.what());
        } catch (...) {
            Close();
            throw;
        }
    }
    ~SqliteConnection() override { Close(); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Dialect dialect() const override { return Dialect::Sqlite; }

    std::vector<Row> Query(const std::string& sql, const std::vector<Value>& parameters) override {
        sqlite3_stmt* statement = Prepared(sql);
        // Ready for its next use however this one ends.
        struct Reset {
            const Sqlite& sqlite;
            sqlite3_stmt* s;
            ~Reset() {
                sqlite.sqlite3_reset(s);
                sqlite.sqlite3_clear_bindings(s);
            }
        } reset{sqlite_, statement};
        for (std::size_t k = 0; k < parameters.size(); ++k) Bind(statement, static_cast<int>(k) + 1, parameters[k]);
        std::vector<Row> rows;
        for (;;) {
            const int step = sqlite_.sqlite3_step(statement);
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) throw Failure();
            Row row(static_cast<std::size_t>(sqlite_.sqlite3_column_count(statement)));
            for (int c = 0; c < static_cast<int>(row.size()); ++c) row[static_cast<std::size_t>(c)] = Column(statement, c);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void BeginWrite() override { Query("BEGIN IMMEDIATE", {}); }
    void Commit() override { Query("COMMIT", {}); }
    void Rollback() noexcept override { sqlite_.sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

private:
    DatabaseError Failure() const { return DatabaseError(path_ + ": " + sqlite_.sqlite3_errmsg(db_)); }

    void Close() noexcept {
        for (auto& [sql, statement] : prepared_) sqlite_.sqlite3_finalize(statement);
        prepared_.clear();
        sqlite_.sqlite3_close(db_);
    }

    // Each statement is compiled once per connection: a run inserts thousands alike.
    sqlite3_stmt* Prepared(const std::string& sql) {
        if (const auto found = prepared_.find(sql); found != prepared_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite_.sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
            throw Failure();
        }
        prepared_.emplace(sql, statement);
        return statement;
    }

    void Bind(sqlite3_stmt* s, int at, const Value& value) {
        int status = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            status = sqlite_.sqlite3_bind_int64(s, at, *i);
        } else if (const auto* d = std::get_if<double>(&value)) {
            status = sqlite_.sqlite3_bind_double(s, at, *d);
        } else if (const auto* t = std::get_if<std::string>(&value)) {
            status = sqlite_.sqlite3_bind_text64(s, at, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* b = std::get_if<Blob>(&value)) {
            status = sqlite_.sqlite3_bind_blob64(s, at, b->data(), b->size(), SQLITE_TRANSIENT);
        } else {
            status = sqlite_.sqlite3_bind_null(s, at);
        }
        if (status != SQLITE_OK) throw Failure();
    }

    Value Column(sqlite3_stmt* s, int c) const {
        switch (sqlite_.sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER: return std::int64_t{sqlite_.sqlite3_column_int64(s, c)};
            case SQLITE_FLOAT: return sqlite_.sqlite3_column_double(s, c);
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite_.sqlite3_column_text(s, c));
                return std::string(text, static_cast<std::size_t>(sqlite_.sqlite3_column_bytes(s, c)));
            }
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const std::uint8_t*>(sqlite_.sqlite3_column_blob(s, c));
                return Blob(bytes, bytes + sqlite_.sqlite3_column_bytes(s, c));
            }
            default: return std::monostate{};
        }
    }

    std::string path_;
    const Sqlite& sqlite_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> prepared_;
};

// ---- PostgreSQL --------------------------------------------------------------

// '?' placeholders as $1, $2, ...; the statements are the program's own and
// hold no '?' inside quotes, which are passed over all the same.
std::string NumberedPlaceholders(const std::string& sql) {
    std::string out;
    int number = 0;
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(++number);
        } else {
            out += c;
        }
    }
    return out;
}

void IgnoreNotice(void*, const char*) {}

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(const std::string& uri)
        : name_(RedactedLocation(uri)), pq_(LoadLibpq(name_ + ": cannot reach the results database")) {
        conn_ = pq_.PQconnectdb(uri.c_str());
        if (conn_ == nullptr || pq_.PQstatus(conn_) != CONNECTION_OK) {
            std::string message = conn_ ? pq_.PQerrorMessage(conn_) : "out of memory";
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            pq_.PQfinish(conn_);
            throw InputError(name_ + ": cannot reach the results database: " + message);
        }
        pq_.PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    }
    ~PostgresConnection() override { pq_.PQfinish(conn_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    Dialect dialect() const override { return Dialect::Postgres; }

    std::vector<Row> Query(const std::string& sql, const std::vector<Value>& parameters) override {
        std::vector<std::string> texts(parameters.size());
        std::vector<const char*> values(parameters.size(), nullptr);
        std::vector<int> lengths(parameters.size(), 0), formats(parameters.size(), 0);
        for (std::size_t k = 0; k < parameters.size(); ++k) {
            const Value& v = parameters[k];
            if (const auto* i = std::get_if<std::int64_t>(&v)) {
                texts[k] = std::to_string(*i);
            } else if (const auto* d = std::get_if<double>(&v)) {
                texts[k] = RealText(*d);
            } else if (const auto* t = std::get_if<std::string>(&v)) {
                texts[k] = *t;
            } else if (const auto* b = std::get_if<Blob>(&v)) {
                texts[k].assign(b->begin(), b->end());
                formats[k] = 1;  // bytes as they are
            } else {
                continue;  // null
            }
            values[k] = texts[k].data();
            lengths[k] = static_cast<int>(texts[k].size());
        }
        PGresult* result = pq_.PQexecParams(conn_, NumberedPlaceholders(sql).c_str(), static_cast<int>(parameters.size()),
                                        nullptr, values.data(), lengths.data(), formats.data(), 0);
        struct Clear {
            decltype(&::PQclear) clear;
            PGresult* r;
            ~Clear() { clear(r); }
        } clear{pq_.PQclear, result};
        const ExecStatusType status = pq_.PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string message = pq_.PQresultErrorMessage(result);
            if (message.empty()) message = pq_.PQerrorMessage(conn_);
            while (!message.empty() && message.back() == '\n') message.pop_back();
            throw DatabaseError(name_ + ": " + message);
        }
        std::vector<Row> rows(static_cast<std::size_t>(pq_.PQntuples(result)));
        const int columns = pq_.PQnfields(result);
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            Row& row = rows[static_cast<std::size_t>(r)];
            row.resize(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (pq_.PQgetisnull(result, r, c)) continue;
                row[static_cast<std::size_t>(c)] = Column(pq_.PQftype(result, c), pq_.PQgetvalue(result, r, c));
            }
        }
        return rows;
    }

    void BeginWrite() override { Query("BEGIN", {}); }
    void Commit() override { Query("COMMIT", {}); }
    void Rollback() noexcept override { pq_.PQclear(pq_.PQexec(conn_, "ROLLBACK")); }

private:
    Value Column(Oid type, const char* text) const {
        switch (type) {
            case Int2Type:
            case Int4Type:
            case Int8Type: return std::int64_t{std::strtoll(text, nullptr, 10)};
            case Float4Type:
            case Float8Type:
            case NumericType: return std::strtod(text, nullptr);
            case ByteaType: {
                std::size_t length = 0;
                unsigned char* bytes = pq_.PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
                if (bytes == nullptr) throw std::bad_alloc();
                Blob blob(bytes, bytes + length);
                pq_.PQfreemem(bytes);
                return blob;
            }
            default: return std::string(text);
        }
    }

    std::string name_;
    const Libpq& pq_;
    PGconn* conn_ = nullptr;
};

}  // namespace

Value Real(double value) { return std::isfinite(value) ? Value(value) : Value(std::monostate{}); }
Value Text(const std::string& text) { return text.empty() ? Value(std::monostate{}) : Value(text); }
Value Integer(std::int64_t value) { return value; }

double RealOf(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    return std::numeric_limits<double>::quiet_NaN();
}

std::int64_t IntegerOf(const Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    // A real in an integer column (a database edited by hand) is cut to the range.
    if (const auto* d = std::get_if<double>(&value)) {
        if (!(std::fabs(*d) < 9.2e18)) return 0;
        return static_cast<std::int64_t>(*d);
    }
    return 0;
}

std::string TextOf(const Value& value) {
    if (const auto* t = std::get_if<std::string>(&value)) return *t;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return RealText(*d);
    return "";
}

bool IsNull(const Value& value) { return std::holds_alternative<std::monostate>(value); }

bool IsServerLocation(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string RedactedLocation(std::string_view location) {
    if (!IsServerLocation(location)) return std::string(location);
    std::string text(location);
    // postgresql://user:secret@host/... : the secret between the user's colon and the '@'.
    const std::size_t scheme = text.find("://") + 3;
    const std::size_t at = text.find('@', scheme);
    const std::size_t slash = text.find('/', scheme);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::size_t colon = text.find(':', scheme);
        if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=secret&... in the query.
    for (std::size_t p = text.find("password="); p != std::string::npos; p = text.find("password=", p + 1)) {
        const std::size_t start = p + 9;
        const std::size_t end = text.find('&', start);
        text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
    }
    return text;
}

std::unique_ptr<Connection> Connect(const std::string& location, bool create) {
    if (location.empty()) throw InputError("give a results database: a file or a postgresql:// URI");
    if (IsServerLocation(location)) return std::make_unique<PostgresConnection>(location);
    return std::make_unique<SqliteConnection>(location, create);
}

}  // namespace coilfit::history
