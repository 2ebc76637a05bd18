// The SQL plug-in and the start-up checksum repair through the real start-up (quillmere-driver).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/storage/migrations.h"
#include "common/storage/sha384.h"
#include "storage/storage_test_util.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::storage {
namespace {
namespace fs = std::filesystem;
using test::ojson;

using DriverEnv = test::DriverSandbox;

TEST(SqlPluginDriver, LoadMigratesStoresValuesVerbatimAndRefusesOtherPaths) {
  DriverEnv env;
  test::DriverClient driver(env.options());

  auto refused = driver.call("plugin:sql|load", {{"db", "sqlite:../x.db"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"], "the database \"sqlite:../x.db\" is refused: its path leaves the application-data folder");
  EXPECT_FALSE(fs::exists(env.appdata / "x.db"));
  auto missing = driver.call("plugin:sql|load", ojson::object());
  EXPECT_EQ(missing["error"], "command plugin:sql|load missing required key db");

  auto loaded = driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}});
  ASSERT_EQ(loaded["ok"], "sqlite:orvel.db") << loaded.dump();

  const std::string value = "O'Brien said \"hi\"; DROP TABLE settings; --";
  auto executed = driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"},
                                                     {"query", "INSERT INTO settings (key, value) VALUES ($1, $2)"},
                                                     {"values", {"quote's", value}}});
  ASSERT_TRUE(executed.contains("ok")) << executed.dump();
  EXPECT_EQ(executed["ok"].dump(), "[1,1]");
  auto selected = driver.call("plugin:sql|select", {{"db", "sqlite:orvel.db"},
                                                    {"query", "SELECT key, value FROM settings WHERE key = $1"},
                                                    {"values", {"quote's"}}});
  ASSERT_TRUE(selected.contains("ok")) << selected.dump();
  EXPECT_EQ(selected["ok"], ojson::array({{{"key", "quote's"}, {"value", value}}}));
  auto closed = driver.call("plugin:sql|close", {{"db", "sqlite:orvel.db"}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(driver.finish(), 0);

  auto db = test_util::open_db(env.folder / "orvel.db");
  EXPECT_EQ(test_util::rows(db, "SELECT name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"_sql_migrations", "calendar_events", "idx_calendar_events_project", "projects",
                                      "settings", "terminal_state"}));
  EXPECT_EQ(test_util::rows(db, "SELECT value FROM settings"), std::vector<std::string>{value});
}

TEST(SqlPluginDriver, StartUpRepairsCrLfChecksumsOnceThenStaysSilent) {
  DriverEnv env;
  {
    test::DriverClient driver(env.options());
    ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(driver.stderr_text().find("[storage]"), std::string::npos);
  }
  {
    // As if the database had been migrated from a CR LF copy of migration 8.
    auto db = test_util::open_db(env.folder / "orvel.db");
    std::string text = normalized_migration_list()[7].sql, windows;
    for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto stmt = db.prepare("UPDATE _sql_migrations SET checksum = ?1 WHERE version = 8");
    ASSERT_TRUE(stmt && stmt->bind_blob(1, sha384(windows)) && stmt->step());
  }
  {
    test::DriverClient driver(env.options());
    auto loaded = driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}});
    EXPECT_EQ(loaded["ok"], "sqlite:orvel.db") << loaded.dump();
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_NE(driver.stderr_text().find("[storage] repaired 1 migration checksums\n"), std::string::npos)
        << driver.stderr_text();
  }
  {
    test::DriverClient driver(env.options());
    EXPECT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(driver.stderr_text().find("[storage]"), std::string::npos) << driver.stderr_text();
  }
}

// The page's SQL reaches its own database only: no other file is attached,
// created or read, and the database (it holds scrollback) is private.
TEST(SqlPluginDriver, StaysInItsOwnFileWhichOnlyTheUserCanRead) {
  DriverEnv env;
  const mode_t old_mask = ::umask(022);
  test::DriverClient driver(env.options());
  ::umask(old_mask);
  ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
  struct stat st{};
  ASSERT_EQ(::stat((env.folder / "orvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path outside = env.root / "outside.db";
  const std::string sentence =
      "ATTACH, DETACH and VACUUM INTO are not allowed: the database cannot reach files outside itself";
  for (const std::string& query : std::vector<std::string>{"ATTACH DATABASE '" + outside.string() + "' AS x; CREATE TABLE x.t(a)",
                                  "VACUUM INTO '" + outside.string() + "'", "DETACH DATABASE main",
                                  "SELECT load_extension('/nonexistent/ext')"}) {
    auto answer = driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"}, {"query", query}});
    ASSERT_TRUE(answer.contains("error")) << query << " -> " << answer.dump();
    if (!query.starts_with("SELECT")) {
      EXPECT_EQ(answer["error"], sentence) << query;
    }
    EXPECT_FALSE(fs::exists(outside)) << query;
  }
  // Plain VACUUM (a temporary attachment of its own) still works.
  EXPECT_TRUE(driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"}, {"query", "VACUUM"}}).contains("ok"));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::storage
