// The libraries behind the results database (SQLite, libpq, zlib and
// nettle), loaded by their sonames when the database is first used rather
// than linked: a tool that stores nothing then neither maps nor relocates
// them at its start. Loaded once per process, by the first thread that asks,
// and kept until it ends. Each call returns the table of the functions this
// folder uses, or throws toolkit::InputError "`failure`: why" when the
// library or one of its functions cannot be found.
#pragma once

#include <libpq-fe.h>
#include <nettle/sha2.h>
#include <sqlite3.h>
#include <zlib.h>

#include <string>

namespace coilfit::history {

#define COILFIT_SQLITE_FUNCTIONS(X)                                                                             \
    X(sqlite3_open_v2) X(sqlite3_errmsg) X(sqlite3_close) X(sqlite3_busy_timeout) X(sqlite3_reset)               \
    X(sqlite3_clear_bindings) X(sqlite3_step) X(sqlite3_column_count) X(sqlite3_exec) X(sqlite3_finalize)         \
    X(sqlite3_prepare_v2) X(sqlite3_bind_int64) X(sqlite3_bind_double) X(sqlite3_bind_text64) X(sqlite3_bind_blob64) \
    X(sqlite3_bind_null) X(sqlite3_column_type) X(sqlite3_column_int64) X(sqlite3_column_double)                  \
    X(sqlite3_column_text) X(sqlite3_column_bytes) X(sqlite3_column_blob)

#define COILFIT_LIBPQ_FUNCTIONS(X)                                                                           \
    X(PQconnectdb) X(PQstatus) X(PQerrorMessage) X(PQfinish) X(PQsetNoticeProcessor) X(PQexecParams) X(PQclear) \
    X(PQresultStatus) X(PQresultErrorMessage) X(PQntuples) X(PQnfields) X(PQgetisnull) X(PQftype) X(PQgetvalue)  \
    X(PQexec) X(PQunescapeBytea) X(PQfreemem)

#define COILFIT_ZLIB_FUNCTIONS(X) X(compressBound) X(compress2) X(uncompress)

// nettle's own names: its header gives the short ones as macros.
#define COILFIT_NETTLE_FUNCTIONS(X) X(nettle_sha256_init) X(nettle_sha256_update) X(nettle_sha256_digest)

#define COILFIT_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
struct Sqlite {
    COILFIT_SQLITE_FUNCTIONS(COILFIT_LIBRARY_MEMBER)
};
struct Libpq {
    COILFIT_LIBPQ_FUNCTIONS(COILFIT_LIBRARY_MEMBER)
};
struct Zlib {
    COILFIT_ZLIB_FUNCTIONS(COILFIT_LIBRARY_MEMBER)
};
struct Nettle {
    COILFIT_NETTLE_FUNCTIONS(COILFIT_LIBRARY_MEMBER)
};
#undef COILFIT_LIBRARY_MEMBER

const Sqlite& LoadSqlite(const std::string& failure);
const Libpq& LoadLibpq(const std::string& failure);
const Zlib& LoadZlib(const std::string& failure);
const Nettle& LoadNettle(const std::string& failure);

}  // namespace coilfit::history
