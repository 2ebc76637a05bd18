#pragma once
// Start-up repair of migration checksums recorded from a copy of the migration
// texts with CR LF line endings. Without it the SQL plug-in would refuse such a
// database as changed. A row is rewritten to the checksum of the normalized
// (LF) text only when it holds exactly the checksum of the CR LF form; every
// other row is left for the SQL plug-in to judge.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/storage/migration.h"
#include "core/result.h"
#include "framework/app.h"

namespace qm::storage {

struct StoredChecksum {
  int64_t version = 0;
  std::string checksum;
};

// The repairs for the stored rows, as (version, new checksum) in row order.
std::vector<StoredChecksum> migration_checksums(const std::vector<StoredChecksum>& rows,
                                                const std::vector<Migration>& migrations);
std::vector<StoredChecksum> migration_checksums(const std::vector<StoredChecksum>& rows);

// Repairs the database file (never creating it). Answers the number of rows
// changed; a failure keeps the updates already made.
Result<int64_t> repair_checksums(const std::filesystem::path& database);

// The start-up step for the database in the given folder, run on the blocking
// pool. Answers the log line it wrote ("[storage] ..."), if any.
std::optional<std::string> repair_migration_checksums_in(const std::filesystem::path& folder);

// The framework plug-in "migration-checksums": its set-up blocks until the
// repair is done and always lets start-up continue.
fw::Plugin migration_checksums_plugin();

}  // namespace qm::storage
