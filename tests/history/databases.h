// The two back ends every history test runs on: an SQLite file in the
// test's scratch directory, and a fresh database on the PostgreSQL server
// that the test suite started (COILFIT_TEST_POSTGRES_DIR names its socket
// directory; tests/history/postgres_server.sh).
#pragma once

#include <string>

#include "cli/tool_runner.h"

namespace coilfit::history::testing {

enum class Backend { Sqlite, Postgres };

const char* BackendName(Backend backend);

// A new, empty database's location. Fails the test (never skips it) when
// the PostgreSQL server was not started.
std::string FreshDatabase(Backend backend, const cli::testing::ScratchDirectory& scratch);

}  // namespace coilfit::history::testing
