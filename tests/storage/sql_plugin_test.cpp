/*
 * Exercises the SQL plug-in in the test process, layer by layer. Name resolution is checked first,
 * then run_query() on a bare connection for binding, answers and limits, and last SqlStore, which
 * joins the two with migrations behind load, execute, select and close. A store call on a database
 * that is not loaded is an error, so load comes first. Failures come back as results whose
 * messages are compared word for word, so rewording one breaks these tests.
 */
#include "common/storage/sql_plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace qm::storage {
namespace {
namespace fs = std::filesystem;
using fw::json;

// Sets up one permitted database with a single small migration, so the store tests do not depend
// on the program's real schema.
SqlPluginOptions options_in(const fs::path& folder) {
  SqlPluginOptions options;
  options.databases.push_back({"sqlite:orvel.db", {{1, "notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, n);"}}});
  // The folder is captured by value, because callers pass a temporary path and the options keep
  // this function after the call.
  options.folder = [folder] { return std::optional<fs::path>(folder); };
  return options;
}

TEST(SqlPlugin, OnlyTheConfiguredNameResolvesInsideTheFolder) {
  test::TempDir dir;
  auto options = options_in(dir.path());
  auto ok = resolve_database_path(options, "sqlite:orvel.db");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, dir / "orvel.db");

  const std::string leaves = "its path leaves the application-data folder";
  const std::string only = "only \"sqlite:orvel.db\" can be loaded";
  // A name that climbs out or is absolute gets the first reason, and other unknown names get the
  // second. "sqlite:./orvel.db" would lead to the same file but is refused too, since the name is
  // compared as written.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"sqlite:../x.db", leaves},
      {"sqlite:/tmp/orvel.db", leaves},
      {"sqlite:a/../../orvel.db", leaves},
      {"sqlite:other.db", only},
      {"sqlite:", only},
      {"sqlite::memory:", only},
      {"sqlite:./orvel.db", only},
      {"postgres://localhost/x", only},
      {"orvel.db", only},
  };
  for (const auto& [name, reason] : refused) {
    auto r = resolve_database_path(options, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "the database \"" + name + "\" is refused: " + reason);
  }
}

// The tricky text would close the statement and drop the table if it were pasted in, so finding it
// in the row shows that it was bound.
TEST(SqlPlugin, ValuesAreBoundAsParametersInEveryForm) {
  test::TempDir dir;
  auto db = test_util::open_db(dir / "t.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c)"));
  const std::string tricky = "it's \"quoted\"'); DROP TABLE t; --";
  struct Case {
    const char* query;
    json values;
    const char* expected_row;  // compact dump of the selected row
  };
  // The digits after $ decide which value is used. SQLite itself numbers $ names by first
  // appearance, so $3, $1, $2 with b, c, a would store b, c, a, while the expected row is a, b, c.
  // Names such as :a do go by first appearance, and a repeated one reuses its value. True is
  // stored as 1 and an object as compact JSON text.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES ($1, $2, $3)", json::array({tricky, 1, nullptr}),
       R"({"a":"it's \"quoted\"'); DROP TABLE t; --","b":1,"c":null})"},
      {"INSERT INTO t VALUES ($3, $1, $2)", json::array({"b", "c", "a"}), R"({"a":"a","b":"b","c":"c"})"},
      {"INSERT INTO t VALUES (?, ?, ?)", json::array({true, 2.5, -7}), R"({"a":1,"b":2.5,"c":-7})"},
      {"INSERT INTO t VALUES (?2, ?1, ?2)", json::array({"x", "y"}), R"({"a":"y","b":"x","c":"y"})"},
      {"INSERT INTO t VALUES (:a, :b, :a)", json::array({"p", "q"}), R"({"a":"p","b":"q","c":"p"})"},
      {"INSERT INTO t VALUES ($1, $1, 'lit')", json::array({json::object({{"k", json::array({1})}})}),
       R"({"a":"{\"k\":[1]}","b":"{\"k\":[1]}","c":"lit"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Empties the table so that the single row read back belongs to this case.
    ASSERT_TRUE(db.exec("DELETE FROM t"));
    auto done = run_query(db, c.query, c.values, false);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ((*done)[0], 1);
    auto selected = run_query(db, "SELECT a, b, c FROM t", json::array(), true);
    ASSERT_TRUE(selected) << selected.error().message;
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].dump(), c.expected_row);
  }
}

TEST(SqlPlugin, QueriesAnswerCountsRowsAndClearErrors) {
  test::TempDir dir;
  auto db = test_util::open_db(dir / "t.db");
  auto made = run_query(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v); INSERT INTO t (v) VALUES (1), (2), (3);",
                        json::array(), false);
  ASSERT_TRUE(made) << made.error().message;
  // Both statements ran in one call: three rows were inserted and the last row id is 3.
  EXPECT_EQ(made->dump(), "[3,3]");

  auto updated = run_query(db, "UPDATE t SET v = v + $1 WHERE id > $2", json::array({10, 1}), false);
  ASSERT_TRUE(updated);
  // Rows 2 and 3 match, so the count is 2. The second number stays at 3 because an UPDATE does not
  // change the last inserted id.
  EXPECT_EQ(updated->dump(), "[2,3]");
  // A later statement that changes nothing does not repeat an earlier count.
  auto ddl = run_query(db, "CREATE TABLE u (x)", json::array(), false);
  ASSERT_TRUE(ddl);
  EXPECT_EQ((*ddl)[0], 0);

  auto selected = run_query(db, "SELECT id, v, x'00ff' AS raw, 0.5 AS half FROM t WHERE id = ?", json::array({2}), true);
  ASSERT_TRUE(selected);
  // Row 2 held 2 and was raised by 10. A blob comes back as an array of byte values, and the keys
  // keep the order of the selected columns.
  EXPECT_EQ(selected->dump(), R"([{"id":2,"v":12,"raw":[0,255],"half":0.5}])");
  auto none = run_query(db, "SELECT * FROM t WHERE id = 99", json::array(), true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");

  auto missing = run_query(db, "SELECT * FROM t WHERE id = $2", json::array({1}), true);
  ASSERT_FALSE(missing);
  // A parameter without a value is an error. SQLite would otherwise treat it as NULL and the query
  // would quietly match nothing.
  EXPECT_EQ(missing.error().message, "the query uses parameter $2 but 1 values were given");
  auto bad = run_query(db, "SELEC 1", json::array(), true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

// A hardened connection bounds one call in time and in the answer's size,
// and stop() ends a call from another thread.
TEST(SqlPlugin, BoundsStopRunawaysGrowingAnswersAndStoppedConnections) {
  test::TempDir dir;
  auto db = test_util::open_db(dir / "t.db");
  // Comes before the first query because the limits tested here are those of a hardened
  // connection.
  ASSERT_TRUE(db.harden_for_untrusted_sql());
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) ";
  auto slow = run_query(db, endless + "SELECT count(*) FROM c", json::array(), true, {.time = std::chrono::seconds(1)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "the query was stopped: it ran longer than 1 second");
  // The next call has its own time.
  auto quick = run_query(db, "SELECT 1 AS one", json::array(), true, {.time = std::chrono::seconds(1)});
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->dump(), R"([{"one":1}])");

  // At 1000 characters a row, 1 MiB is passed after about 1049 rows, long before the 30 seconds
  // are up. Each value is small, so the sum of the rows is what is limited here.
  auto wide = run_query(db, endless + "SELECT printf('%.*c', 1000, 'x') AS v FROM c", json::array(), true,
                        {.time = std::chrono::seconds(30), .answer_bytes = 1u << 20});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "the query was stopped: its answer grew past 1 MiB");

  // Starts out as a success, so the check below fails unless the thread stored an error.
  Result<json> stopped = json();
  std::thread runner([&] { stopped = run_query(db, endless + "SELECT count(*) FROM c", json::array(), true,
                                               {.time = std::chrono::seconds(60)}); });
  // Nothing makes the thread start its query first, so the stop may arrive before or during it.
  // Both orders must end in the same message, which means that a stop has to last.
  db.stop();
  // The thread writes to stopped by reference, so it must have ended before the result is read.
  runner.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the query was stopped: the database was closed");
}

// Walks one store through its states in order: refused, not loaded, loaded twice, used, closed and
// loaded again.
TEST(SqlPlugin, StoreLoadsMigratesAndClosesOnlyItsDatabase) {
  test::TempDir dir;
  SqlStore store(options_in(dir / "app"));

  auto refused = store.load("sqlite:../x.db");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "x.db"));
  // A refused name is turned away before the folder is created, so a bad request leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(dir / "app"));

  auto not_loaded = store.execute("sqlite:orvel.db", "SELECT 1", json::array());
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error().message, "the database \"sqlite:orvel.db\" is not loaded");

  auto loaded = store.load("sqlite:orvel.db");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, "sqlite:orvel.db");
  EXPECT_TRUE(fs::exists(dir / "app" / "orvel.db"));
  EXPECT_TRUE(store.load("sqlite:orvel.db"));  // a second load reuses the connection

  auto inserted = store.execute("sqlite:orvel.db", "INSERT INTO notes (body) VALUES ($1)", json::array({"a'b"}));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->dump(), "[1,1]");
  auto selected = store.select("sqlite:orvel.db", "SELECT body FROM notes", json::array());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->dump(), R"([{"body":"a'b"}])");

  // Closing a name that is not loaded is an error and leaves the loaded database open, so the next
  // close still succeeds.
  EXPECT_FALSE(store.close(std::string("sqlite:other.db")));
  EXPECT_TRUE(store.close(std::string("sqlite:orvel.db")));
  EXPECT_FALSE(store.select("sqlite:orvel.db", "SELECT 1", json::array()));
  EXPECT_TRUE(store.load("sqlite:orvel.db"));
  // Without a name the call still succeeds, here with the one database loaded again just before.
  EXPECT_TRUE(store.close(std::nullopt));
}

}  // namespace
}  // namespace qm::storage
