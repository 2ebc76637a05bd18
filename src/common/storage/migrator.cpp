/*
 * Brings a database up to the given list of migrations. It reads which versions the record table
 * holds, checks each of those rows against the list, and then runs the missing ones. A migration
 * and its record row commit in one transaction, so a later load finds both or neither; when one
 * fails, those committed before it stay.
 */
#include "common/storage/migrator.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "common/storage/sha384.h"

namespace qm::storage {
namespace {

struct AppliedRow {
  // Raw digest bytes, not hex, as sha384() returns them.
  std::string checksum;
  bool success = false;
};

std::string label(const Migration& m) { return std::to_string(m.version) + " (" + m.description + ")"; }

Result<std::map<int64_t, AppliedRow>> read_record(SqliteDb& db) {
  std::map<int64_t, AppliedRow> rows;
  auto stmt = TRY(db.prepare(std::string("SELECT version, checksum, success FROM ") + kMigrationTable + " ORDER BY version"));
  while (TRY(stmt.step())) rows[stmt.column_int(0)] = {stmt.column_blob(1), stmt.column_int(2) != 0};
  return rows;
}

Status apply_one(SqliteDb& db, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  TRY_STATUS(db.exec("BEGIN IMMEDIATE"));
  // Takes the message by value: ROLLBACK is a further statement on the connection and would
  // replace its error text. The result of ROLLBACK is dropped, so the first error is the one
  // reported.
  auto rollback = [&](std::string message) -> Status {
    (void)db.exec("ROLLBACK");
    return fail("migration " + label(m) + " failed: " + message);
  };
  if (auto s = db.exec(m.sql); !s) return rollback(s.error().message);
  auto insert = db.prepare(std::string("INSERT INTO ") + kMigrationTable +
                           " (version, description, success, checksum, execution_time) VALUES (?1, ?2, 1, ?3, ?4)");
  if (!insert) return rollback(insert.error().message);
  // Covers BEGIN and the migration's SQL, but not the record row or the commit.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  for (auto s : {insert->bind_int(1, m.version), insert->bind_text(2, m.description), insert->bind_blob(3, sha384(m.sql)),
                 insert->bind_int(4, elapsed.count())})
    if (!s) return rollback(s.error().message);
  if (auto s = insert->step(); !s) return rollback(s.error().message);
  if (auto s = db.exec("COMMIT"); !s) return rollback(s.error().message);
  return {};
}

}  // namespace

Result<int> apply_migrations(SqliteDb& db, const std::vector<Migration>& given) {
  std::vector<Migration> migrations = given;
  std::sort(migrations.begin(), migrations.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  // Equal versions are neighbours after the sort: 3, 1, 3 becomes 1, 3, 3.
  for (size_t i = 1; i < migrations.size(); ++i)
    if (migrations[i].version == migrations[i - 1].version)
      return fail("migration " + std::to_string(migrations[i].version) + " is listed twice");

  TRY_STATUS(db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationTable + R"( (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))"));
  auto applied = TRY(read_record(db));

  // Judge the whole record before changing anything.
  for (const auto& [version, row] : applied) {
    auto it = std::find_if(migrations.begin(), migrations.end(), [&](const auto& m) { return m.version == version; });
    if (it == migrations.end())
      return fail("the database was migrated to version " + std::to_string(version) +
                  ", which this version of the program does not know");
    if (!row.success) return fail("migration " + label(*it) + " did not complete earlier; the database needs repair");
    // Hashes the text exactly as given, so the caller must pass the same line endings each time.
    if (row.checksum != sha384(it->sql))
      return fail("migration " + label(*it) + " was changed after it was applied to the database");
  }

  int count = 0;
  for (const auto& m : migrations) {
    // A gap is filled too: with 1 and 3 recorded and 1 to 3 given, 2 runs now and the answer is 1.
    if (applied.contains(m.version)) continue;
    TRY_STATUS(apply_one(db, m));
    ++count;
  }
  return count;
}

}  // namespace qm::storage

