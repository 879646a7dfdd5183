// The results database: one connection interface over an SQLite file and a
// PostgreSQL server, so that everything above it runs the same statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/atomic_file.h"

namespace coilfit::history {

// A statement the database refused or could not carry out. A result that
// could not be stored is a result that could not be written (exit 3).
struct DatabaseError : toolkit::OutputError {
    using toolkit::OutputError::OutputError;
};

using Blob = std::vector<std::uint8_t>;

// A bound parameter or a column read back: null, integer, real, text, bytes.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// A non-finite real is stored as null: neither back end keeps NaN alike.
Value Real(double value);
Value Text(const std::string& text);  // an empty text is null
Value Integer(std::int64_t value);

double RealOf(const Value& value);  // not a number for null
std::int64_t IntegerOf(const Value& value);
std::string TextOf(const Value& value);  // empty for null
bool IsNull(const Value& value);

enum class Dialect { Sqlite, Postgres };

// How long a writer waits for another's lock before it gives up.
inline constexpr int BusyTimeoutMilliseconds = 60000;

class Connection {
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    // Runs `sql` with '?' placeholders bound in order to `parameters` and
    // returns the rows it yields. Throws DatabaseError.
    virtual std::vector<Row> Query(const std::string& sql, const std::vector<Value>& parameters = {}) = 0;
    // A transaction that writes: SQLite takes its write lock at once, so
    // that two writers never deadlock upgrading a read lock.
    virtual void BeginWrite() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;
};

// Whether `location` names a server rather than a file.
bool IsServerLocation(std::string_view location);

// `location` with any password left out, for messages and the stored
// command line.
std::string RedactedLocation(std::string_view location);

// Opens a postgresql:// (or postgres://) URI, or else an SQLite file (in WAL
// mode, with a busy timeout), created when `create` and it does not exist.
// Throws toolkit::InputError when the server cannot be reached or the file
// cannot be opened as a database.
std::unique_ptr<Connection> Connect(const std::string& location, bool create);

// Commits when it goes out of scope with Commit() called, else rolls back.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& connection) : connection_(connection) { connection_.BeginWrite(); }
    ~WriteTransaction() {
        if (!done_) connection_.Rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void Commit() {
        connection_.Commit();
        done_ = true;
    }

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace coilfit::history
