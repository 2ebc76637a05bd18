#pragma once
// Applies schema migrations to one connection and keeps their record in the
// table "_sql_migrations" (version, description, installed_on, success,
// checksum = SHA-384 of the SQL text, execution_time in nanoseconds).
// A database whose record disagrees with the migrations it is given (a changed
// text, an unknown or a failed version) is refused untouched.
#include <vector>

#include "common/storage/migration.h"
#include "common/storage/sqlite_db.h"

namespace qm::storage {

inline constexpr const char* kMigrationTable = "_sql_migrations";

// Applies, in version order and each in its own transaction, every migration
// not yet recorded. Answers the number applied.
Result<int> apply_migrations(SqliteDb& db, const std::vector<Migration>& migrations);

}  // namespace qm::storage
