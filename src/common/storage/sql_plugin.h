#pragma once
// The framework's SQL plug-in ("sql"): the page's only way to its SQLite
// database. Commands, each answered from the blocking pool:
//   plugin:sql|load    {db}                  -> db; opens and migrates
//   plugin:sql|execute {db, query, values?}  -> [rowsAffected, lastInsertId]
//   plugin:sql|select  {db, query, values?}  -> [{column: value, ...}, ...]
//   plugin:sql|close   {db?}                 -> true; without db closes all,
//                                               once what ran on it has stopped
// Only the configured names load, as files inside the configured folder; any
// other name, or one whose path leaves that folder, is refused before a file is
// touched. Values are always bound as parameters ("?", "?N", "$N" and ":name"
// forms); they never become SQL text.
//
// Lock order: the load lock, then the registry lock; a connection's own lock
// is taken with neither held.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/storage/migration.h"
#include "common/storage/sqlite_db.h"
#include "framework/app.h"

namespace qm::storage {

struct SqlDatabaseSpec {
  std::string name;  // "sqlite:<file>"
  std::vector<Migration> migrations;
};

// Bounds of one call's SQL (every statement of it together).
struct QueryBounds {
  std::chrono::milliseconds time{10000};
  size_t answer_bytes = 256u << 20;
};

struct SqlPluginOptions {
  std::vector<SqlDatabaseSpec> databases;
  QueryBounds bounds;
  // The folder that holds the database files, resolved at load time.
  std::function<std::optional<std::filesystem::path>()> folder;
};

// The file of a database name inside the folder, or the refusal sentence.
Result<std::filesystem::path> resolve_database_path(const SqlPluginOptions& options, const std::string& name);

// The plug-in's connections. Thread-safe; every call may block on disk.
class SqlStore {
 public:
  explicit SqlStore(SqlPluginOptions options) : options_(std::move(options)) {}

  Result<fw::json> load(const std::string& db);
  Result<fw::json> execute(const std::string& db, std::string_view query, const fw::json& values);
  Result<fw::json> select(const std::string& db, std::string_view query, const fw::json& values);
  Result<fw::json> close(const std::optional<std::string>& db);

 private:
  struct Connection {
    std::mutex mutex;
    SqliteDb db;
    explicit Connection(SqliteDb d) : db(std::move(d)) {}
  };
  Result<std::shared_ptr<Connection>> find(const std::string& db);
  Result<fw::json> run(const std::string& db, std::string_view query, const fw::json& values, bool rows);

  SqlPluginOptions options_;
  std::mutex load_mutex_;
  std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<Connection>> open_;
};

// Runs a query (every statement of it) with the values bound. With `rows` the
// answer is the rows of the statements that return any; else [rowsAffected, lastInsertId].
// Past the bounds it fails (the deadline and stop() need a hardened connection).
Result<fw::json> run_query(SqliteDb& db, std::string_view query, const fw::json& values, bool rows,
                           const QueryBounds& bounds = {});

fw::Plugin sql_plugin(SqlPluginOptions options);

// "sqlite:orvel.db" in the application-data folder with the normalized migrations.
fw::Plugin quillmere_sql_plugin();

}  // namespace qm::storage
