#include "history/schema.h"

#include <string>
#include <string_view>
#include <vector>

#include "toolkit/conditions.h"

namespace coilfit::history {
namespace {

// One step of the schema. The statements are written once for both back
// ends; the words below stand for the types each spells differently.
struct Migration {
    int version;
    std::vector<std::string_view> statements;
};

// @ID: the row's own key; @REF: a key of another row; @REAL; @BLOB.
const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> migrations = {
        {1,
         {"CREATE TABLE runs (id @ID, started TEXT NOT NULL, finished TEXT, complete INTEGER NOT NULL DEFAULT 0, "
          "records INTEGER, tool_version TEXT NOT NULL, command_line TEXT NOT NULL, product TEXT, lot TEXT, "
          "station TEXT, operator TEXT, conditions TEXT, setup_digest TEXT, setup_values TEXT, "
          "limits_version TEXT)",
          "CREATE TABLE results (id @ID, run_id @REF NOT NULL REFERENCES runs(id), position INTEGER NOT NULL, "
          "file TEXT NOT NULL, digest TEXT, test_time TEXT NOT NULL, product TEXT, lot TEXT, station TEXT, "
          "input_error TEXT, exported_l @REAL, exported_r @REAL, exported_v0 @REAL, exported_cx @REAL, "
          "exported_error @REAL, exported_iterations INTEGER, exported_verdict TEXT, "
          "l @REAL, r @REAL, cx @REAL, v0 @REAL, sigma_l @REAL, sigma_r @REAL, sigma_cx @REAL, "
          "fit_quality @REAL, verdict TEXT, comparison TEXT, ear_percent @REAL, period_offset_percent @REAL, "
          "delta_l_percent @REAL, delta_r_percent @REAL, limits TEXT, failed_limits TEXT, lot_outlier INTEGER, "
          "outlying TEXT, limits_version TEXT, retest_of @REF REFERENCES results(id))",
          "CREATE INDEX results_product_time ON results (product, test_time)",
          "CREATE INDEX results_lot ON results (lot)",
          "CREATE INDEX results_run ON results (run_id)"}},
        // The samples, for analysing again, and the digest looked up for retests.
        {2,
         {"ALTER TABLE results ADD COLUMN samples @BLOB",
          "ALTER TABLE results ADD COLUMN call_arguments TEXT",
          "CREATE INDEX results_digest ON results (digest, id)"}},
        // The set-up each result's circuit fit used; null in earlier rows,
        // whose set-up was not recorded.
        {3,
         {"ALTER TABLE results ADD COLUMN setup_file TEXT",
          "ALTER TABLE results ADD COLUMN setup_source_resistance @REAL",
          "ALTER TABLE results ADD COLUMN setup_sigma_source_resistance @REAL",
          "ALTER TABLE results ADD COLUMN setup_gain @REAL",
          "ALTER TABLE results ADD COLUMN setup_sigma_gain @REAL"}},
    };
    return migrations;
}

std::string Spelled(std::string_view statement, Dialect dialect) {
    struct Word {
        std::string_view word, sqlite, postgres;
    };
    static constexpr Word words[] = {
        {"@ID", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
        {"@REF", "INTEGER", "BIGINT"},
        {"@REAL", "REAL", "DOUBLE PRECISION"},
        {"@BLOB", "BLOB", "BYTEA"},
    };
    std::string text(statement);
    for (const Word& w : words) {
        const std::string_view with = dialect == Dialect::Sqlite ? w.sqlite : w.postgres;
        for (std::size_t p = text.find(w.word); p != std::string::npos; p = text.find(w.word, p + with.size())) {
            text.replace(p, w.word.size(), with);
        }
    }
    return text;
}

// Any number: PostgreSQL's advisory lock that keeps two first openings from
// both creating the schema.
constexpr std::int64_t MigrationLock = 0x636f696c66697431;

}  // namespace

int StoredSchemaVersion(Connection& connection) {
    const std::string exists = connection.dialect() == Dialect::Sqlite
                                   ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"
                                   : "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                                     "current_schema() AND table_name = 'schema_version'";
    if (IntegerOf(connection.Query(exists).at(0).at(0)) == 0) return 0;
    const std::vector<Row> rows = connection.Query("SELECT max(version) FROM schema_version");
    return rows.empty() ? 0 : static_cast<int>(IntegerOf(rows[0][0]));
}

void Migrate(Connection& connection, int target) {
    WriteTransaction transaction(connection);
    if (connection.dialect() == Dialect::Postgres) {
        connection.Query("SELECT pg_advisory_xact_lock(?)", {Integer(MigrationLock)});
    }
    connection.Query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    const int stored = StoredSchemaVersion(connection);
    if (stored > SchemaVersion) {
        throw toolkit::InputError("the results database has schema version " + std::to_string(stored) +
                                  ", newer than the " + std::to_string(SchemaVersion) +
                                  " this coilfit knows; use a newer coilfit");
    }
    for (const Migration& m : Migrations()) {
        if (m.version <= stored || m.version > target) continue;
        for (std::string_view statement : m.statements) connection.Query(Spelled(statement, connection.dialect()));
        connection.Query("INSERT INTO schema_version (version) VALUES (?)", {Integer(m.version)});
    }
    transaction.Commit();
}

}  // namespace coilfit::history
