/*
 * Runs the database migrations against real SQLite files and compares what they leave behind with
 * literal expectations. The tests share one pattern: open a file in a temporary folder, bring it
 * to some version with a cut-down list, perhaps put in rows or alter the record, then apply the
 * full list and read the result. Migrations applied earlier are passed in again on the later run,
 * so the record table _sql_migrations decides what still has to run. A new migration therefore
 * changes the literal counts, the final schema and the upgrade tests here.
 */
#include "common/storage/migrations.h"

#include <gtest/gtest.h>

#include "common/storage/migrator.h"
#include "common/storage/sha384.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace qm::storage {
namespace {
using test_util::open_db;
using test_util::rows;
using test_util::schema_objects;

// Cuts the normalized list to its first n entries, which stops a database at version n. Keep n at
// 13 or below, because resize() would pad a longer list with default-made migrations.
std::vector<Migration> first(size_t n) {
  auto list = normalized_migration_list();
  list.resize(n);
  return list;
}

// Versions must run from 1 without a gap: index i holds version i + 1, so list[7] is version 8.
// Other tests count on this when they index the list or subtract a version from 13.
TEST(Migrations, ListIsTheThirteenInOrderWithLfText) {
  auto list = migration_list();
  ASSERT_EQ(list.size(), 13u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(list[i].kind, MigrationKind::Up);
    EXPECT_EQ(list[i].sql.find('\r'), std::string::npos) << list[i].version;
  }
  EXPECT_EQ(list[7].description, "remove multi-tenant and user schema");
  EXPECT_EQ(list[12].description, "native terminal workspace and scrollback persistence");
}

// A carriage return is dropped just where a line feed follows it, in a single pass. In "\r\r\n\n"
// the first one stays and the second goes, giving "\r\n\n", which is not normalized again.
TEST(Migrations, NormalizeLineEndings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\r\n", "a\nb\n"}, {"a\rb", "a\rb"}, {"a\nb", "a\nb"}, {"\r\r\n\n", "\r\n\n"}, {"", ""}, {"x\r", "x\r"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_line_endings(in), out);
}

// The final schema, column by column: name|type|notnull|default|pk.
const std::vector<std::pair<std::string, std::vector<std::string>>> kFinalTables = {
    {"calendar_events",
     {"id|TEXT|1|NULL|1", "title|TEXT|1|NULL|0", "date|TEXT|1|NULL|0", "end_date|TEXT|0|NULL|0",
      "start_time|TEXT|1|NULL|0", "end_time|TEXT|1|NULL|0", "color|TEXT|1|'#3b82f6'|0", "description|TEXT|1|''|0",
      "created_at|TEXT|1|datetime('now')|0", "updated_at|TEXT|1|datetime('now')|0", "project_id|TEXT|0|NULL|0"}},
    {"settings", {"key|TEXT|1|NULL|1", "value|TEXT|1|''|0", "updated_at|TEXT|1|datetime('now')|0"}},
    {"projects",
     {"id|TEXT|1|NULL|1", "name|TEXT|1|NULL|0", "root_path|TEXT|1|NULL|0", "color|TEXT|0|NULL|0",
      "created_at|TEXT|1|datetime('now')|0", "background|TEXT|0|NULL|0", "gem_cut|TEXT|0|NULL|0"}},
    {"terminal_state", {"key|TEXT|1|NULL|1", "value|TEXT|0|NULL|0", "updated_at|INTEGER|1|NULL|0"}},
};

// Takes an empty file through the whole list, then checks tables, indexes, columns and the
// migration record separately, so a failure shows which part moved.
TEST(Migrations, FreshDatabaseReachesTheFinalSchema) {
  test::TempDir dir;
  auto db = open_db(dir / "orvel.db");
  auto applied = apply_migrations(db, normalized_migration_list());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, 13);

  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"_sql_migrations", "calendar_events", "projects", "settings", "terminal_state"}));
  // SQLite makes its own indexes for the TEXT primary keys and stores them with a NULL sql, so the
  // filter leaves the ones a migration created.
  EXPECT_EQ(rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            (std::vector<std::string>{"idx_calendar_events_project|calendar_events"}));
  EXPECT_TRUE(rows(db, "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view')").empty());
  for (const auto& [table, columns] : kFinalTables) {
    EXPECT_EQ(rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"), columns)
        << table;
    EXPECT_TRUE(rows(db, "SELECT * FROM pragma_foreign_key_list('" + table + "')").empty()) << table;
  }
  // The length checks of terminal_state hold.
  EXPECT_FALSE(db.exec("INSERT INTO terminal_state (key, value, updated_at) VALUES (printf('%.257c', 'k'), NULL, 1)"));
  // The precision in printf repeats the character, so this key has 256 characters and is accepted
  // while the 257 above are refused. The other two values are the same in both inserts, which
  // leaves the key's length as the cause.
  EXPECT_TRUE(db.exec("INSERT INTO terminal_state (key, value, updated_at) VALUES (printf('%.256c', 'k'), NULL, 1)"));

  // The record: one row per migration with the SHA-384 of the text it was given.
  auto list = normalized_migration_list();
  auto record = db.prepare("SELECT version, description, success, checksum FROM _sql_migrations ORDER BY version");
  ASSERT_TRUE(record);
  for (const auto& m : list) {
    // Rows come back by version, the order of the list, so one step per migration keeps the two
    // aligned. A missing row stops the test before its columns are read.
    ASSERT_TRUE(*record->step());
    EXPECT_EQ(record->column_int(0), m.version);
    EXPECT_EQ(record->column_text(1), m.description);
    EXPECT_EQ(record->column_int(2), 1);
    EXPECT_EQ(record->column_blob(3), sha384(m.sql));
  }

  // The returned number counts migrations run by this call, not those on record, so a second run
  // over an up-to-date database gives 0.
  auto again = apply_migrations(db, list);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0);
}

// Upgrading in two runs must give the same schema as one run from empty, so a migration may not
// depend on being applied together with its neighbours.
TEST(Migrations, EveryIntermediateVersionEndsInTheSameSchema) {
  test::TempDir dir;
  auto fresh = open_db(dir / "fresh.db");
  ASSERT_TRUE(apply_migrations(fresh, normalized_migration_list()));
  auto expected = schema_objects(fresh);

  // Each start gets its own file. Starting at 1 leaves 12 migrations for the second run, and
  // starting at 12 leaves 1.
  for (size_t start : {1u, 4u, 6u, 7u, 8u, 9u, 12u}) {
    SCOPED_TRACE("from version " + std::to_string(start));
    auto db = open_db(dir / ("from-" + std::to_string(start) + ".db"));
    ASSERT_TRUE(apply_migrations(db, first(start)));
    auto rest = apply_migrations(db, normalized_migration_list());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, static_cast<int>(13 - start));
    EXPECT_EQ(schema_objects(db), expected);
  }
}

TEST(Migrations, DataOfAnOlderDatabaseIsCarriedForward) {
  test::TempDir dir;
  auto db = open_db(dir / "orvel.db");
  // Version 7 still has the kanban and ticket tables and calendar_events.ticket_id, none of which
  // is in the final schema. The rows below need them, so this cannot start from a later list
  // without changing the data.
  ASSERT_TRUE(apply_migrations(db, first(7)));
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO calendar_events (id, title, date, start_time, end_time, created_at, updated_at)
      VALUES ('e1', 'Standup', '2024-05-01', '09:00', '09:15', 'c', 'u');
    INSERT INTO calendar_events (id, title, date, start_time, end_time, ticket_id)
      VALUES ('e2', 'Ticket review', '2024-05-02', '10:00', '11:00', 't1');
    INSERT INTO settings (key, value) VALUES ('theme', 'dark');
    INSERT INTO kanban_columns (id, title, scope) VALUES ('c1', 'Revisión', 'personal'), ('c2', 'Team', 'team');
    INSERT INTO kanban_cards (id, column_id, title) VALUES ('k1', 'c1', 'card'), ('k2', 'c2', 'gone');
    INSERT INTO tickets (id, title) VALUES ('t1', 'ticket');
  )"));
  auto rest = apply_migrations(db, normalized_migration_list());
  ASSERT_TRUE(rest) << rest.error().message;
  // Versions 8 to 13 remain, which makes 6. The row e1 was given 'c' as created_at, so a rebuild
  // of the table that fell back to the default time would show, while its colour comes from the
  // column default.
  EXPECT_EQ(*rest, 6);
  // The event of a ticket is gone; the other keeps its fields, with no project yet.
  EXPECT_EQ(rows(db, "SELECT id, title, date, end_date, color, created_at, project_id FROM calendar_events"),
            (std::vector<std::string>{"e1|Standup|2024-05-01|NULL|#3b82f6|c|NULL"}));
  EXPECT_EQ(rows(db, "SELECT key, value FROM settings"), (std::vector<std::string>{"theme|dark"}));
}

// Checks the data step of version 8: five known Spanish titles become English, 'Mine' is kept as
// it is, and the 'team' column g disappears although its title is one of those translated.
TEST(Migrations, ScopeColumnsAndTitlesOfVersionEight) {
  test::TempDir dir;
  auto db = open_db(dir / "orvel.db");
  ASSERT_TRUE(apply_migrations(db, first(7)));
  ASSERT_TRUE(db.exec(R"(
    INSERT INTO kanban_columns (id, title, scope) VALUES
      ('a', 'Pendiente', 'personal'), ('b', 'Por Hacer', 'personal'), ('c', 'En Progreso', 'personal'),
      ('d', 'Revisión', 'personal'), ('e', 'Listo', 'personal'), ('f', 'Mine', 'personal'), ('g', 'Pendiente', 'team');
  )"));
  // Stops at 8 because kanban_columns is gone by version 13 and could not be queried then.
  ASSERT_TRUE(apply_migrations(db, first(8)));
  EXPECT_EQ(rows(db, "SELECT id, title FROM kanban_columns ORDER BY id"),
            (std::vector<std::string>{"a|Pending", "b|To Do", "c|In Progress", "d|Review", "e|Done", "f|Mine"}));
  EXPECT_TRUE(rows(db, "SELECT name FROM pragma_table_info('kanban_columns') WHERE name = 'scope'").empty());
  EXPECT_TRUE(rows(db, "SELECT name FROM pragma_table_info('tickets') WHERE name IN ('employee_id', 'company')").empty());
}

// Each case damages the record of a database at version 5 in one way. The expected message names
// the version at fault, so an error from another check would not pass.
TEST(Migrations, RefusesARecordThatDisagreesAndChangesNothing) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"changed text", "UPDATE _sql_migrations SET checksum = zeroblob(48) WHERE version = 3",
       "migration 3 (create risk transitions table) was changed after it was applied to the database"},
      {"unknown version",
       "INSERT INTO _sql_migrations (version, description, success, checksum, execution_time) "
       "VALUES (14, 'future', 1, x'00', 0)",
       "the database was migrated to version 14, which this version of the program does not know"},
      {"failed version", "UPDATE _sql_migrations SET success = 0 WHERE version = 2",
       "migration 2 (create tickets tables) did not complete earlier; the database needs repair"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_db(dir / (std::string(c.name) + ".db"));
    ASSERT_TRUE(apply_migrations(db, first(5)));
    ASSERT_TRUE(db.exec(c.tamper));
    // Taken after the tampering and before the refused run. Versions 6 to 13 are still pending, so
    // a refusal that came after some of them had run would show as a changed schema.
    auto before = schema_objects(db);
    auto refused = apply_migrations(db, normalized_migration_list());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(schema_objects(db), before);
  }
}

TEST(Migrations, FailingMigrationRollsBackAndIsNotRecorded) {
  test::TempDir dir;
  auto db = open_db(dir / "orvel.db");
  // The second migration creates table b before its SELECT fails, so there is something to undo.
  // Table a exists by then, which makes the missing column the error.
  std::vector<Migration> list = {{1, "one", "CREATE TABLE a (x);"}, {2, "two", "CREATE TABLE b (x); SELECT nope FROM a;"}};
  auto result = apply_migrations(db, list);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "migration 2 (two) failed: no such column: nope");
  // The first migration stays recorded, so a failure undoes the migration it happened in and not
  // the ones before it.
  EXPECT_EQ(rows(db, "SELECT version FROM _sql_migrations"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(rows(db, "SELECT name FROM sqlite_master WHERE name = 'b'").empty());
}

}  // namespace
}  // namespace qm::storage
