#pragma once
// The schema history of "orvel.db": 13 migrations in version order. Once a
// release has applied a text it must stay byte for byte the same (apart from
// line endings): its SHA-384 is recorded and checked on every load.
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/migration.h"

namespace qm::storage {

inline constexpr const char* kDatabaseName = "sqlite:orvel.db";
inline constexpr const char* kDatabaseFile = "orvel.db";

std::vector<Migration> migration_list();

// Every CR LF becomes LF; a lone CR or LF stays.
std::string normalize_line_endings(std::string_view text);

// The list as the SQL plug-in is given it: every text normalized.
std::vector<Migration> normalized_migration_list();

}  // namespace qm::storage
