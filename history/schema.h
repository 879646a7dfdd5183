// The results database's schema: a version table and the forward
// migrations that bring any earlier database to the current version.
#pragma once

#include "history/store.h"

namespace coilfit::history {

// The version this build writes; a database of a later one is refused.
inline constexpr int SchemaVersion = 3;

// The version a database holds, 0 for one without the schema.
int StoredSchemaVersion(Connection& connection);

// Applies, in one locked transaction, every migration above the stored
// version up to `target`. Throws toolkit::InputError for a database of a
// newer version than this build knows, DatabaseError when a step fails.
void Migrate(Connection& connection, int target = SchemaVersion);

}  // namespace coilfit::history
