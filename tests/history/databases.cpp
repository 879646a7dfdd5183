/*
 * Hands each test a database location of its own, either a file path in the scratch directory or a
 * PostgreSQL URL whose database is created on the spot through an admin connection.
 */
#include "history/databases.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "history/store.h"

namespace coilfit::history::testing {

const char* BackendName(Backend backend) { return backend == Backend::Sqlite ? "sqlite" : "postgres"; }

std::string FreshDatabase(Backend backend, const cli::testing::ScratchDirectory& scratch) {
    // The counter separates databases within one process; the process id added below separates
    // test processes that share the server.
    static std::atomic<int> made{0};
    const std::string name = "results" + std::to_string(made++);
    if (backend == Backend::Sqlite) return scratch.File(name + ".db");
    const char* dir = std::getenv("COILFIT_TEST_POSTGRES_DIR");
    if (dir == nullptr || *dir == '\0') {
        // ADD_FAILURE does not end the test, so callers must check for the empty string returned
        // here.
        ADD_FAILURE() << "COILFIT_TEST_POSTGRES_DIR is not set: run the tests through ctest, whose fixture starts "
                         "PostgreSQL (tests/history/postgres_server.sh)";
        return "";
    }
    const std::string server = std::string("postgresql:///postgres?host=") + dir + "&user=coilfit";
    std::string database = "t";
    database.append(std::to_string(getpid())).append("_").append(name);
    auto admin = Connect(server, false);
    // A process id can come round again, so a leftover database of the same name is dropped first.
    admin->Query("DROP DATABASE IF EXISTS " + database);
    admin->Query("CREATE DATABASE " + database);
    return std::string("postgresql:///") + database + "?host=" + dir + "&user=coilfit";
}

}  // namespace coilfit::history::testing
