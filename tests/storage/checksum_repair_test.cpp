/*
 * Checks the repair of migration checksums that were recorded from texts with CR LF line ends. The
 * first test passes rows straight to the deciding function; the others write a real database, run
 * the repair by folder or by file, and look at the records or run the migrator again. The migrator
 * is the measure: it refuses a changed record and must accept it after the repair.
 */
#include "common/storage/checksum_repair.h"

#include <gtest/gtest.h>

#include "common/storage/migrations.h"
#include "common/storage/migrator.h"
#include "common/storage/sha384.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace qm::storage {
namespace {
namespace fs = std::filesystem;
using test_util::open_db;
using test_util::rows;

// Puts a CR before every LF, so it gives a proper CR LF text only for input that has bare line
// feeds.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Versions count from 1, so version 8 is at index 7. The list is static because the caller gets a
// reference into it.
const Migration& migration(int64_t version) {
  static const auto list = normalized_migration_list();
  return list.at(static_cast<size_t>(version - 1));
}

TEST(MigrationChecksums, DecidesEachRowAlone) {
  const std::string lf8 = sha384(migration(8).sql);
  const std::string crlf8 = sha384(crlf(migration(8).sql));
  const std::string crlf3 = sha384(crlf(migration(3).sql));
  std::vector<StoredChecksum> rows = {
      {8, crlf8},                           // CR LF form: repaired
      {1, sha384(migration(1).sql)},        // already current: left
      {3, crlf3},                           // repaired, in row order
      {5, std::string(48, '\0')},           // matches neither: left for the plug-in
      {6, crlf8.substr(0, 47)},             // wrong length: left
      {14, crlf8},                          // unknown version: left
  };
  auto repairs = migration_checksums(rows);
  ASSERT_EQ(repairs.size(), 2u);
  // The repairs keep the order of the rows, 8 before 3, and are not sorted by version.
  EXPECT_EQ(repairs[0].version, 8);
  EXPECT_EQ(repairs[0].checksum, lf8);
  EXPECT_EQ(repairs[1].version, 3);
  EXPECT_EQ(repairs[1].checksum, sha384(migration(3).sql));
}

TEST(MigrationChecksums, RepairsARealDatabaseOnceAndTheMigratorThenAcceptsIt) {
  test::TempDir dir;
  auto path = dir / "orvel.db";
  {
    // The block ends the life of this connection before the repair opens the same file by its
    // path.
    auto db = open_db(path);
    ASSERT_TRUE(apply_migrations(db, normalized_migration_list()));
    // As if an earlier build had recorded the CR LF texts of 3 and 8.
    for (int64_t v : {3, 8}) {
      auto stmt = db.prepare("UPDATE _sql_migrations SET checksum = ?1 WHERE version = ?2");
      ASSERT_TRUE(stmt && stmt->bind_blob(1, sha384(crlf(migration(v).sql))) && stmt->bind_int(2, v) && stmt->step());
    }
    // Shows that the altered records really are refused, so the success at the end is due to the
    // repair.
    auto refused = apply_migrations(db, normalized_migration_list());
    ASSERT_FALSE(refused);
  }
  auto line = repair_migration_checksums_in(dir.path());
  EXPECT_EQ(line, "[storage] repaired 2 migration checksums");
  // A second start is silent.
  EXPECT_EQ(repair_migration_checksums_in(dir.path()), std::nullopt);
  // The same silence seen as a number: a successful run that changed no row.
  auto count = repair_checksums(path);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  auto db = open_db(path);
  auto applied = apply_migrations(db, normalized_migration_list());
  ASSERT_TRUE(applied) << applied.error().message;
  // Zero newly applied: the old records were accepted and no migration ran a second time.
  EXPECT_EQ(*applied, 0);
}

TEST(MigrationChecksums, LeavesWhatItCannotRepair) {
  test::TempDir dir;
  auto path = dir / "orvel.db";
  {
    auto db = open_db(path);
    ASSERT_TRUE(apply_migrations(db, normalized_migration_list()));
    // A checksum of the right length that matches neither form of the text must stay, so that the
    // migrator still reports it.
    ASSERT_TRUE(db.exec("UPDATE _sql_migrations SET checksum = zeroblob(48) WHERE version = 4"));
  }
  EXPECT_EQ(repair_migration_checksums_in(dir.path()), std::nullopt);
  auto db = open_db(path);
  // The 48 bytes read as 96 hex digits, two for each byte.
  EXPECT_EQ(rows(db, "SELECT hex(checksum) FROM _sql_migrations WHERE version = 4"),
            (std::vector<std::string>{std::string(96, '0')}));
  auto refused = apply_migrations(db, normalized_migration_list());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("migration 4"), std::string::npos);
}

TEST(MigrationChecksums, MissingDatabaseForeignDatabaseAndBrokenFile) {
  test::TempDir dir;
  // No file: nothing happens and nothing is created.
  EXPECT_EQ(repair_migration_checksums_in(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "orvel.db"));

  // A database without the record table: no change, no message.
  {
    auto db = open_db(dir / "orvel.db");
    ASSERT_TRUE(db.exec("CREATE TABLE other (x)"));
  }
  // No record table counts as nothing to repair, not as an error, and a count of zero gives no
  // message.
  auto count = repair_checksums(dir / "orvel.db");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(repair_migration_checksums_in(dir.path()), std::nullopt);

  // A file that is not a database: one failure line, start-up goes on.
  test::TempDir other;
  // The file exists, so this is not the missing case above, but its content has no SQLite header
  // and cannot be read as a database.
  test::write_text(other / "orvel.db", std::string(4096, 'x'));
  auto line = repair_migration_checksums_in(other.path());
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("[storage] migration checksum repair failed: ")) << *line;
}

}  // namespace
}  // namespace qm::storage
