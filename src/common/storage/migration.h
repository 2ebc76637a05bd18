#pragma once
// One schema migration as the SQL plug-in applies it. Only "up" migrations exist.
#include <cstdint>
#include <string>

namespace qm::storage {

enum class MigrationKind { Up };

struct Migration {
  int64_t version = 0;
  std::string description;
  std::string sql;
  MigrationKind kind = MigrationKind::Up;
};

}  // namespace qm::storage
