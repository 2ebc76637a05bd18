#pragma once
// Helpers shared by the storage tests: a real database file in a temp folder
// and compact descriptions of its schema.
#include <filesystem>
#include <string>
#include <vector>

#include "common/storage/sqlite_db.h"

namespace qm::storage::test_util {

inline SqliteDb open_db(const std::filesystem::path& path) {
  auto db = SqliteDb::open(path, OpenMode::ReadWriteCreate);
  if (!db) throw std::runtime_error(db.error().message);
  // Test files need no durability; this keeps the many migration commits fast.
  if (auto s = db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF"); !s) throw std::runtime_error(s.error().message);
  return std::move(*db);
}

// Rows of a query as "a|b|c" lines (NULL as "NULL").
inline std::vector<std::string> rows(SqliteDb& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message);
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) throw std::runtime_error(more.error().message);
    if (!*more) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += "|";
      line += stmt->column_is_null(c) ? "NULL" : stmt->column_text(c);
    }
    out.push_back(line);
  }
  return out;
}

// Every schema object except SQLite's own, in a stable order.
inline std::vector<std::string> schema_objects(SqliteDb& db) {
  return rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

}  // namespace qm::storage::test_util
