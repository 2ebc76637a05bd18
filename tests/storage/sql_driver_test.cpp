// The SQL plug-in and the start-up checksum repair through the real start-up (quillmere-driver).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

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

// Follows one database through refusal, load, write, read and close in the driver, then opens the
// file directly to see what was really stored.
TEST(SqlPluginDriver, LoadMigratesStoresValuesVerbatimAndRefusesOtherPaths) {
  DriverEnv env;
  test::DriverClient driver(env.options());

  auto refused = driver.call("plugin:sql|load", {{"db", "sqlite:../x.db"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"], "the database \"sqlite:../x.db\" is refused: its path leaves the application-data folder");
  // The refusal has to come before the file is opened, since opening it for writing would already
  // leave x.db beside the folder.
  EXPECT_FALSE(fs::exists(env.appdata / "x.db"));
  auto missing = driver.call("plugin:sql|load", ojson::object());
  EXPECT_EQ(missing["error"], "command plugin:sql|load missing required key db");

  auto loaded = driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}});
  ASSERT_EQ(loaded["ok"], "sqlite:orvel.db") << loaded.dump();

  // Quotes, a semicolon and a comment mark would end the literal and drop the table if the value
  // were pasted into the SQL. Bound as a parameter it comes back unchanged.
  const std::string value = "O'Brien said \"hi\"; DROP TABLE settings; --";
  auto executed = driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"},
                                                     {"query", "INSERT INTO settings (key, value) VALUES ($1, $2)"},
                                                     {"values", {"quote's", value}}});
  ASSERT_TRUE(executed.contains("ok")) << executed.dump();
  // The pair is the number of rows changed and the last inserted row id, both 1 for the first row
  // of an empty table.
  EXPECT_EQ(executed["ok"].dump(), "[1,1]");
  auto selected = driver.call("plugin:sql|select", {{"db", "sqlite:orvel.db"},
                                                    {"query", "SELECT key, value FROM settings WHERE key = $1"},
                                                    {"values", {"quote's"}}});
  ASSERT_TRUE(selected.contains("ok")) << selected.dump();
  EXPECT_EQ(selected["ok"], ojson::array({{{"key", "quote's"}, {"value", value}}}));
  auto closed = driver.call("plugin:sql|close", {{"db", "sqlite:orvel.db"}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  // The driver is finished before the test opens the same file itself, so the checks below read
  // what a completed run left on disk.
  EXPECT_EQ(driver.finish(), 0);

  auto db = test_util::open_db(env.folder / "orvel.db");
  // Tables and named indexes appear in one sorted list, without SQLite's automatic indexes, whose
  // sql is NULL. That settings is still here also shows that the stored text was not run.
  EXPECT_EQ(test_util::rows(db, "SELECT name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"_sql_migrations", "calendar_events", "idx_calendar_events_project", "projects",
                                      "settings", "terminal_state"}));
  EXPECT_EQ(test_util::rows(db, "SELECT value FROM settings"), std::vector<std::string>{value});
}

// Three driver runs share one sandbox, with the checksum altered between the first and the second.
// The blocks end each driver or connection before the next one opens the file.
TEST(SqlPluginDriver, StartUpRepairsCrLfChecksumsOnceThenStaysSilent) {
  DriverEnv env;
  {
    test::DriverClient driver(env.options());
    ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
    EXPECT_EQ(driver.finish(), 0);
    // A database just migrated from the normalized text has matching checksums, so there is
    // nothing to repair or report.
    EXPECT_EQ(driver.stderr_text().find("[storage]"), std::string::npos);
  }
  {
    // As if the database had been migrated from a CR LF copy of migration 8.
    auto db = test_util::open_db(env.folder / "orvel.db");
    std::string text = normalized_migration_list()[7].sql, windows;
    // Turns each line feed back into a CR LF pair, so "a\nb" becomes "a\r\nb". The SQL means the
    // same but its SHA-384 differs, which is the mismatch the repair must recognise.
    for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto stmt = db.prepare("UPDATE _sql_migrations SET checksum = ?1 WHERE version = 8");
    // The step is tested for success and not for a row, because an UPDATE returns none.
    ASSERT_TRUE(stmt && stmt->bind_blob(1, sha384(windows)) && stmt->step());
  }
  {
    test::DriverClient driver(env.options());
    auto loaded = driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}});
    // The migrator refuses a record whose checksum differs from its text, so the load can succeed
    // here only if the repair came first.
    EXPECT_EQ(loaded["ok"], "sqlite:orvel.db") << loaded.dump();
    EXPECT_EQ(driver.finish(), 0);
    // One checksum was altered, so the count is 1. The line break in the expected text pins the
    // end of the message as well.
    EXPECT_NE(driver.stderr_text().find("[storage] repaired 1 migration checksums\n"), std::string::npos)
        << driver.stderr_text();
  }
  {
    test::DriverClient driver(env.options());
    EXPECT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
    EXPECT_EQ(driver.finish(), 0);
    // The second run wrote the corrected checksum back to the file, so the third finds no mismatch
    // and prints nothing.
    EXPECT_EQ(driver.stderr_text().find("[storage]"), std::string::npos) << driver.stderr_text();
  }
}

// The page's SQL reaches its own database only: no other file is attached,
// created or read, and the database (it holds scrollback) is private.
TEST(SqlPluginDriver, StaysInItsOwnFileWhichOnlyTheUserCanRead) {
  DriverEnv env;
  // A mask of 022 leaves group and others able to read new files, so the private modes checked
  // below cannot be its doing. It is set just around the driver's start, which inherits it, and
  // then restored for the test process.
  const mode_t old_mask = ::umask(022);
  test::DriverClient driver(env.options());
  ::umask(old_mask);
  ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
  struct stat st{};
  ASSERT_EQ(::stat((env.folder / "orvel.db").c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries and leaves the permissions:
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path outside = env.root / "outside.db";
  const std::string sentence =
      "ATTACH, DETACH and VACUUM INTO are not allowed: the database cannot reach files outside itself";
  // The first query goes on to create a table in the attached file, because SQLite creates a new
  // file at the first write and a bare ATTACH could leave nothing to find.
  for (const std::string& query : std::vector<std::string>{"ATTACH DATABASE '" + outside.string() + "' AS x; CREATE TABLE x.t(a)",
                                  "VACUUM INTO '" + outside.string() + "'", "DETACH DATABASE main",
                                  "SELECT load_extension('/nonexistent/ext')"}) {
    auto answer = driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"}, {"query", query}});
    ASSERT_TRUE(answer.contains("error")) << query << " -> " << answer.dump();
    // The load_extension query is refused with its own wording, so the shared sentence is compared
    // for the three statements it speaks of.
    if (!query.starts_with("SELECT")) {
      EXPECT_EQ(answer["error"], sentence) << query;
    }
    // Checked after each query, so a file that appears is blamed on the statement that made it.
    EXPECT_FALSE(fs::exists(outside)) << query;
  }
  // Plain VACUUM (a temporary attachment of its own) still works.
  EXPECT_TRUE(driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"}, {"query", "VACUUM"}}).contains("ok"));
  EXPECT_EQ(driver.finish(), 0);
}

// Every function, pragma and virtual table that reaches the program's memory,
// other files or the process's settings is refused, or is made harmless,
// on the page's own connection. The tokenizer pointer case used to crash the
// program at the next full-text table.
TEST(SqlPluginDriver, ThePagesSqlReachesNoMemoryNoFileAndNoProcessSetting) {
  // All cases run on one connection and in order, so what an earlier statement changed would still
  // be in force for the later ones and for the checks after the loop.
  DriverEnv env;
  test::DriverClient driver(env.options());
  ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
  // Nothing creates this path beforehand, so its absence at the end shows that none of the
  // statements wrote there.
  const std::string elsewhere = (env.root / "elsewhere").string();
  const std::string reaches = "is not allowed: it reaches outside the database";
  struct Case {
    std::string query;
    ojson values;
    std::string error;  // a part of the refusal; empty when the statement is harmless and answers
  };
  const std::vector<Case> cases = {
      // Tokenizer addresses: read (also with the name bound), overwritten.
      {"SELECT fts3_tokenizer('simple')", ojson::array(), "fts3_tokenizer " + reaches},
      {"SELECT fts3_tokenizer(?)", ojson::array({"simple"}), "fts3_tokenizer " + reaches},
      {"SELECT fts3_tokenizer('simple', x'4141414141414141')", ojson::array(), "fts3_tokenizer " + reaches},
      {"SELECT fts3_tokenizer('porter', ?)", ojson::array({ojson::array({65, 65, 65, 65, 65, 65, 65, 65})}),
       "fts3_tokenizer " + reaches},
      // So a full-text table works as it should.
      {"CREATE VIRTUAL TABLE t2 USING fts3(a)", ojson::array(), ""},
      {"INSERT INTO t2 (a) VALUES ('hello world')", ojson::array(), ""},
      {"CREATE VIRTUAL TABLE t5 USING fts5(a)", ojson::array(), ""},
      {"CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)", ojson::array(), ""},
      // Shadow tables and the schema itself are not written by hand.
      {"INSERT INTO t2_segdir (level, idx, root) VALUES (0, 5, x'0a0b0c')", ojson::array(), "may not be modified"},
      {"UPDATE t5_data SET block = x'ffffffff'", ojson::array(), "may not be modified"},
      {"PRAGMA writable_schema = ON", ojson::array(), "setting PRAGMA writable_schema " + reaches},
      {"PRAGMA writable_schema(1)", ojson::array(), "setting PRAGMA writable_schema " + reaches},
      {"UPDATE sqlite_master SET sql = 'CREATE TABLE settings (x)' WHERE name = 'settings'", ojson::array(),
       "may not be modified"},
      {"PRAGMA schema_version = 1", ojson::array(), "setting PRAGMA schema_version " + reaches},
      {"PRAGMA trusted_schema = ON", ojson::array(), "setting PRAGMA trusted_schema " + reaches},
      // Code, files and other folders.
      {"SELECT load_extension('" + elsewhere + "/ext.so')", ojson::array(), "load_extension " + reaches},
      {"SELECT readfile('" + elsewhere + "')", ojson::array(), "readfile"},
      {"SELECT writefile('" + elsewhere + "', 'x')", ojson::array(), "writefile"},
      {"SELECT edit('x', 'true')", ojson::array(), "edit"},
      {"PRAGMA temp_store_directory = '" + elsewhere + "'", ojson::array(), "temp_store_directory " + reaches},
      {"PRAGMA data_store_directory = '" + elsewhere + "'", ojson::array(), "data_store_directory " + reaches},
      {"ATTACH '" + elsewhere + "' AS x", ojson::array(), "ATTACH, DETACH and VACUUM INTO are not allowed"},
      {"VACUUM INTO '" + elsewhere + "'", ojson::array(), "ATTACH, DETACH and VACUUM INTO are not allowed"},
      {"CREATE VIRTUAL TABLE tok USING fts3tokenize(simple)", ojson::array(), "fts3tokenize " + reaches},
      {"INSERT INTO sqlite_dbpage (pgno, data) VALUES (1, zeroblob(4096))", ojson::array(), "sqlite_dbpage"},
      // Settings of the whole process, and the bound on the file's size.
      {"PRAGMA hard_heap_limit = 1", ojson::array(), "hard_heap_limit " + reaches},
      {"PRAGMA soft_heap_limit = 1", ojson::array(), "soft_heap_limit " + reaches},
      {"PRAGMA threads = 8", ojson::array(), "threads " + reaches},
      {"PRAGMA mmap_size = 1000000000", ojson::array(), "mmap_size " + reaches},
      {"PRAGMA max_page_count = 4294967294", ojson::array(), "max_page_count " + reaches},
      {"PRAGMA locking_mode = EXCLUSIVE", ojson::array(), "locking_mode " + reaches},
      {"PRAGMA main.mmap_size = 1000000000", ojson::array(), "mmap_size " + reaches},
      {"SELECT * FROM pragma_mmap_size(1000000000)", ojson::array(), "no such table"},
      // Harmless: journal_mode=OFF is ignored, reading settings answers.
      {"PRAGMA journal_mode = OFF", ojson::array(), ""},
      {"PRAGMA mmap_size", ojson::array(), ""},
      {"SELECT sqlite_version(), typeof(randomblob(16))", ojson::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"}, {"query", c.query}, {"values", c.values}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    } else {
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      // A part of the message is enough, since the wording around it depends on whether the
      // program or SQLite itself gave the refusal.
      EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
    }
  }
  // The defences still stand, the program is alive, and the tables work.
  auto select = [&](const std::string& query) {
    return driver.call("plugin:sql|select", {{"db", "sqlite:orvel.db"}, {"query", query}})["ok"];
  };
  // Read back on the connection that was asked to turn these on, so the values show the setting in
  // force and not merely that an error was reported.
  EXPECT_EQ(select("PRAGMA trusted_schema"), ojson::array({{{"trusted_schema", 0}}}));
  EXPECT_EQ(select("PRAGMA writable_schema"), ojson::array({{{"writable_schema", 0}}}));
  EXPECT_EQ(select("PRAGMA mmap_size"), ojson::array({{{"mmap_size", 0}}}));
  // The case with journal_mode = OFF was answered without an error, so the mode has to be read to
  // see that the request had no effect. The test does not fix which other mode is in use.
  EXPECT_NE(select("PRAGMA journal_mode"), ojson::array({{{"journal_mode", "off"}}}));
  // The row was inserted before the refused write to t2_segdir, and a search still finds it
  // through the index.
  EXPECT_EQ(select("SELECT a FROM t2 WHERE t2 MATCH 'hello'"), ojson::array({{{"a", "hello world"}}}));
  // Creates a table with the porter tokenizer, whose address a case above tried to overwrite. A
  // damaged entry would be used here for the first time.
  EXPECT_TRUE(driver.call("plugin:sql|execute", {{"db", "sqlite:orvel.db"},
                                                 {"query", "CREATE VIRTUAL TABLE t3 USING fts3(b, tokenize=porter); "
                                                           "INSERT INTO t3 (b) VALUES ('running')"}})
                  .contains("ok"));
  // The porter tokenizer reduces "running" to "run", so this match needs the real stemmer and not
  // just a tokenizer that loads.
  EXPECT_EQ(select("SELECT b FROM t3 WHERE t3 MATCH 'run'"), ojson::array({{{"b", "running"}}}));
  EXPECT_FALSE(fs::exists(env.root / "elsewhere"));
  EXPECT_EQ(driver.finish(), 0);
}

// One call's SQL is bounded in time and in size: a runaway query is stopped
// at its deadline and the next query answers; close stops what runs, and
// answers only once it has stopped.
TEST(SqlPluginDriver, ARunawayQueryIsStoppedAndHoldsNothingForGood) {
  // Works through three ways to end a costly query on one connection: the length limit, the
  // deadline and a close.
  DriverEnv env;
  test::DriverClient driver(env.options());
  ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
  // The recursion has no end condition, and count(*) gives its row after the last one, so this
  // query cannot finish by itself. It returns nothing on the way, which keeps the limit on the
  // answer's size out of play.
  const std::string runaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  // Builds a filter for wait_for that accepts the final answer to one request, good or bad. The id
  // is captured by value because the filter outlives the string it was made from, and a line
  // without an id compares as null.
  auto answer_of = [&](const std::string& id) {
    return [id](const ojson& l) { return l.value("id", ojson()) == id && (l.contains("ok") || l.contains("error")); };
  };

  // Growth is refused at once, not after a minute and gigabytes.
  const auto started = std::chrono::steady_clock::now();
  // Three of the queries ask for one huge value directly, and the last asks for 30,000,000
  // characters and then doubles them to 60,000,000. One billion bytes is exactly SQLite's default
  // length limit, so refusing zeroblob(1000000000) takes a lower one.
  for (const std::string query : {"SELECT printf('%.*c', 2147483647, 'x')", "SELECT zeroblob(1000000000)",
                                  "SELECT length(randomblob(2000000000))",
                                  "SELECT length(replace(printf('%.*c', 30000000, 'x'), 'x', 'xx'))"}) {
    auto big = driver.call("plugin:sql|select", {{"db", "sqlite:orvel.db"}, {"query", query}});
    // The failure text is cut to 200 characters because an answer that wrongly succeeded could be
    // enormous.
    ASSERT_TRUE(big.contains("error")) << query << " -> " << big.dump().substr(0, 200);
    EXPECT_EQ(big["error"], "string or blob too big") << query;
  }
  // The bound covers all four queries and lies below the 10-second deadline, so a query that ran
  // until it was stopped would fail here too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

  // The deadline stops the runaway; the query behind it then answers.
  driver.send_line(ojson{{"id", "runaway"}, {"cmd", "plugin:sql|select"},
                         {"args", {{"db", "sqlite:orvel.db"}, {"query", runaway}}}}.dump());
  // send_line() does not wait for an answer as call() does, so this request is sent while the
  // runaway is still unanswered and has to get its turn after it.
  driver.send_line(ojson{{"id", "next"}, {"cmd", "plugin:sql|select"},
                         {"args", {{"db", "sqlite:orvel.db"}, {"query", "SELECT 1 AS one"}}}}.dump());
  // The wait has to be longer than the 10-second deadline of the query in front. The rest is room
  // for a slow machine.
  auto next = driver.wait_for(answer_of("next"), std::chrono::seconds(40));
  ASSERT_TRUE(next) << "a runaway query held the database";
  EXPECT_EQ((*next)["ok"], ojson::array({{{"one", 1}}}));
  // The runaway has to end before the next query can run, so its answer is due by now and one
  // second is enough.
  auto stopped = driver.wait_for(answer_of("runaway"), std::chrono::seconds(1));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["error"], "the query was stopped: it ran longer than 10 seconds");

  // Close stops the runaway and answers after it has.
  driver.send_line(ojson{{"id", "runaway2"}, {"cmd", "plugin:sql|execute"},
                         {"args", {{"db", "sqlite:orvel.db"}, {"query", runaway}}}}.dump());
  // Either outcome below is checked; the pause only makes the running one likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto close_sent = std::chrono::steady_clock::now();
  driver.send_line(ojson{{"id", "close"}, {"cmd", "plugin:sql|close"}, {"args", {{"db", "sqlite:orvel.db"}}}}.dump());
  auto closed = driver.wait_for(answer_of("close"), std::chrono::seconds(10));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["ok"], true) << closed->dump();
  // Left alone, the runaway would reach its own deadline about 9.7 seconds after the close was
  // sent. An answer within 5 seconds therefore means that the close stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - close_sent, std::chrono::seconds(5));
  auto first = driver.wait_for(answer_of("runaway2"), std::chrono::seconds(5));
  ASSERT_TRUE(first) << "the query ran on after close";
  const std::string said = (*first)["error"].get<std::string>();
  // The first message comes when the query was already running as the close arrived, the second
  // when the close got in first and the query found no database.
  EXPECT_TRUE(said == "the query was stopped: the database was closed" ||
              said == "the database \"sqlite:orvel.db\" is not loaded")
      << said;

  // Loaded again, it answers.
  ASSERT_EQ(driver.call("plugin:sql|load", {{"db", "sqlite:orvel.db"}})["ok"], "sqlite:orvel.db");
  // The stop belonged to the connection that was closed. A new load must give one that runs
  // queries again.
  EXPECT_EQ(driver.call("plugin:sql|select", {{"db", "sqlite:orvel.db"}, {"query", "SELECT 2 AS two"}})["ok"],
            ojson::array({{{"two", 2}}}));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::storage
