/*
 * Turns the page's database commands into work on SQLite connections. The invoke handler reads the
 * arguments, hands a closure to the runtime and returns; the closure calls the store, and its
 * result settles the responder. The store maps a loaded name to a shared connection, so load must
 * succeed before execute or select can find it. Queries on one connection run one after another
 * under its mutex, while close takes the connection out of the map, stops the running query and
 * waits for it.
 */
#include "common/storage/sql_plugin.h"

#include <algorithm>

#include "common/storage/migrations.h"
#include "common/storage/migrator.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/private_files.h"
#include "framework/args.h"
#include "framework/json.h"

namespace qm::storage {
namespace fs = std::filesystem;
using fw::json;

namespace {
constexpr std::string_view kScheme = "sqlite:";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string allowed_names(const SqlPluginOptions& options) {
  std::string out;
  for (size_t i = 0; i < options.databases.size(); ++i) {
    if (i) out += ", ";
    out += quoted(options.databases[i].name);
  }
  return out;
}

const SqlDatabaseSpec* spec_for(const SqlPluginOptions& options, const std::string& name) {
  for (const auto& d : options.databases)
    if (d.name == name) return &d;
  return nullptr;
}

// At most six digits, so std::stoul cannot overflow; "$1234567" counts as an ordinary name and
// takes the value at its own position.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status bind_values(Statement& stmt, const json& values) {
  const int count = stmt.parameter_count();
  for (int i = 1; i <= count; ++i) {
    std::string name = stmt.parameter_name(i);
    // SQLite numbers "$N" names by first appearance. In "SELECT $2, $1" with ["a", "b"], parameter
    // 1 is named "$2" and so takes values[1], "b". A bare "?" or ":name" keeps its position.
    size_t index = static_cast<size_t>(i);
    // "$N" is a named parameter to SQLite; it means the N-th value here.
    if (name.size() > 1 && (name[0] == '$' || name[0] == '?') && all_digits(std::string_view(name).substr(1)))
      index = std::stoul(name.substr(1));
    // "$0" gives index 0 and is refused here, before the subtraction below could wrap. Surplus
    // values are ignored.
    if (index == 0 || index > values.size())
      return fail("the query uses parameter " + (name.empty() ? "?" + std::to_string(i) : name) + " but " +
                  std::to_string(values.size()) + " values were given");
    TRY_STATUS(stmt.bind_json(i, values[index - 1]));
  }
  return {};
}

// Connection settings every database of the plug-in gets.
Status configure(SqliteDb& db) {
  // Page-supplied SQL must reach no file outside the database, no memory and
  // no setting of the process.
  TRY_STATUS(db.harden_for_untrusted_sql());
  TRY_STATUS(db.exec("PRAGMA foreign_keys = ON"));
  // In milliseconds: a lock held by another connection is waited for up to five seconds before the
  // statement fails as busy.
  TRY_STATUS(db.exec("PRAGMA busy_timeout = 5000"));
  return {};
}
}  // namespace

Result<fs::path> resolve_database_path(const SqlPluginOptions& options, const std::string& name) {
  const std::string refused = "the database " + quoted(name) + " is refused: ";
  if (!name.starts_with(kScheme)) return fail(refused + "only " + allowed_names(options) + " can be loaded");
  fs::path relative(name.substr(kScheme.size()));
  // A NUL would end the path early once it is passed on as a C string, so the file opened would
  // differ from the name checked.
  bool leaves = relative.is_absolute() || relative.has_root_name() || name.find('\0') != std::string::npos;
  for (const auto& part : relative)
    if (part == "..") leaves = true;
  if (leaves) return fail(refused + "its path leaves the application-data folder");
  if (!spec_for(options, name)) return fail(refused + "only " + allowed_names(options) + " can be loaded");
  auto folder = options.folder ? options.folder() : std::nullopt;
  if (!folder) return fail("the application-data folder could not be found");
  fs::path path = (*folder / relative).lexically_normal();
  fs::path base = folder->lexically_normal();
  // Compares the paths as text, without looking at the disk: folder "/data/app" and "orvel.db"
  // leave "orvel.db", while a result starting with ".." lies outside.
  auto rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return fail(refused + "its path leaves the application-data folder");
  return path;
}

namespace {
// A rough count of what a value adds to the answer's text.
size_t answer_bytes(const json& v) {
  // A string of 10 bytes counts 12, a blob of 1000 bytes counts 4002. Escapes are not counted.
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case json::value_t::array:
      return v.size() * 4 + 2;  // blobs: up to "255,"
    default:
      return 8;
  }
}

std::string stopped_text(SqliteDb::Stopped why, const QueryBounds& bounds) {
  if (why == SqliteDb::Stopped::Stop) return "the query was stopped: the database was closed";
  // Whole seconds, rounded down: 1500 ms reads "1 second".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bounds.time).count();
  return "the query was stopped: it ran longer than " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}
}  // namespace

// Prepares, binds and steps one statement at a time until the text is used up. No transaction is
// opened here, so when a later statement fails, the earlier ones keep their effect unless the SQL
// began a transaction itself.
Result<json> run_query(SqliteDb& db, std::string_view query, const json& values, bool rows,
                       const QueryBounds& bounds) {
  db.set_deadline(std::chrono::steady_clock::now() + bounds.time);
  // Clears the deadline on each way out; left armed, it would cut off later work on this
  // connection. Clearing also resets the stop reason, so cut_short must read it before the
  // function returns.
  struct Disarm {
    SqliteDb& db;
    ~Disarm() { db.set_deadline(std::nullopt); }
  } disarm{db};
  // SQLite reports a cut as a plain interruption; the connection knows whether close or the
  // deadline caused it.
  auto cut_short = [&](Error e) -> Error {
    if (auto why = db.stopped(); why != SqliteDb::Stopped::No) return Error(stopped_text(why, bounds));
    return e;
  };
  json out = json::array();
  size_t answer = 2;
  int64_t affected = 0;
  size_t offset = 0;
  while (offset < query.size()) {
    // A stop can arrive between two statements, and a short statement may end before the progress
    // handler looks.
    if (auto why = db.stopped(); why == SqliteDb::Stopped::Stop) return fail(stopped_text(why, bounds));
    size_t tail = 0;
    auto stmt = db.prepare(query.substr(offset), &tail);
    if (!stmt) return std::unexpected(cut_short(std::move(stmt.error())));
    // A tail of 0 would leave the offset where it is and repeat the loop forever.
    if (!*stmt || tail == 0) break;  // only white space or comments remain
    offset += tail;
    // Each statement starts again at the first value: two statements with one "?" each both get
    // values[0].
    TRY_STATUS(bind_values(*stmt, values));
    const int64_t before = db.total_changes();
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(cut_short(std::move(more.error())));
      if (!*more) break;
      // Rows are dropped but the statement is still stepped to its end, so its whole effect takes
      // place.
      if (!rows) continue;
      json row = json::object();
      for (int c = 0; c < stmt->column_count(); ++c) {
        std::string name = stmt->column_name(c);
        json value = stmt->column_json(c);
        answer += name.size() + 4 + answer_bytes(value);
        // Columns of the same name share one key and the last one wins: "SELECT 1 AS a, 2 AS a"
        // gives {"a": 2}.
        row[std::move(name)] = std::move(value);
      }
      if (answer > bounds.answer_bytes)
        return fail("the query was stopped: its answer grew past " + std::to_string(bounds.answer_bytes >> 20) + " MiB");
      out.push_back(std::move(row));
    }
    // changes() keeps the count of the last INSERT, UPDATE or DELETE. After an INSERT of 3 rows, a
    // SELECT leaves the total unchanged, so affected stays 3 and does not become 6.
    if (db.total_changes() != before) affected += db.changes();
  }
  if (rows) return out;
  // The rowid belongs to the connection, not the call: without an insert here it is that of an
  // earlier one, or 0.
  return json::array({affected, db.last_insert_rowid()});
}

Result<json> SqlStore::load(const std::string& name) {
  // Held for the whole load, so two loads of one name cannot both open and migrate it. The
  // registry lock is taken just briefly, and queries on other databases go on meanwhile.
  std::lock_guard load_lock(load_mutex_);
  {
    std::lock_guard lock(registry_mutex_);
    if (open_.contains(name)) return json(name);
  }
  fs::path path = TRY(resolve_database_path(options_, name));
  // The database holds terminal scrollback: its folder and the file are ours alone
  // (SQLite gives its journal files the database file's mode).
  if (auto app_dir = app_data_dir(); app_dir && path.parent_path() == *app_dir) {
    if (auto made = ensure_app_data_dir(); !made) return fail(made.error());
  } else if (auto s = ensure_dir(path.parent_path()); !s) {
    return fail(s.error());
  }
  if (auto s = platform::ensure_private_file(path, 0600); !s) return fail(s.error());
  auto db = TRY(SqliteDb::open(path, OpenMode::ReadWriteCreate));
  // Comes before the migrations, so their SQL runs under the same restrictions and with foreign
  // keys enforced.
  TRY_STATUS(configure(db));
  // The spec cannot be null: resolve_database_path has already refused names that are not
  // configured.
  TRY(apply_migrations(db, spec_for(options_, name)->migrations));
  std::lock_guard lock(registry_mutex_);
  // Registered last: after a failure above, the name stays unloaded and a later load starts
  // afresh.
  open_.emplace(name, std::make_shared<Connection>(std::move(db)));
  return json(name);
}

Result<std::shared_ptr<SqlStore::Connection>> SqlStore::find(const std::string& name) {
  std::lock_guard lock(registry_mutex_);
  auto it = open_.find(name);
  if (it == open_.end()) return fail("the database " + quoted(name) + " is not loaded");
  // The shared pointer keeps the connection alive for this caller even if close erases the entry.
  return it->second;
}

Result<json> SqlStore::run(const std::string& name, std::string_view query, const json& values, bool rows) {
  auto conn = TRY(find(name));
  // The connection is opened without SQLite's own locking, and its deadline is shared state, so
  // one call at a time may use it.
  std::lock_guard lock(conn->mutex);
  // Closed while this call waited for the one before.
  if (conn->db.stopped() == SqliteDb::Stopped::Stop) return fail("the database " + quoted(name) + " is not loaded");
  return run_query(conn->db, query, values, rows, options_.bounds);
}

Result<json> SqlStore::execute(const std::string& name, std::string_view query, const json& values) {
  return run(name, query, values, false);
}

Result<json> SqlStore::select(const std::string& name, std::string_view query, const json& values) {
  return run(name, query, values, true);
}

Result<json> SqlStore::close(const std::optional<std::string>& name) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(registry_mutex_);
    if (!name) {
      for (auto& [_, conn] : open_) closing.push_back(conn);
      open_.clear();
    } else {
      auto it = open_.find(*name);
      // An unknown name is an error, but closing everything with nothing open succeeds.
      if (it == open_.end()) return fail("the database " + quoted(*name) + " is not loaded");
      closing.push_back(std::move(it->second));
      open_.erase(it);
    }
  }
  // A running query is stopped, and the answer waits until it has: once
  // closed, nothing runs on the connection any more.
  for (auto& conn : closing) conn->db.stop();
  // Locking and releasing the mutex waits for the running query. All were told to stop first, so
  // they wind down side by side.
  for (auto& conn : closing) std::lock_guard wait(conn->mutex);
  return json(true);
}

namespace {
Result<std::string> text_arg(const fw::Invoke& invoke, const char* key) {
  auto it = invoke.args->find(key);
  if (it == invoke.args->end()) return fail(fw::missing_key_error(invoke.cmd, key));
  auto v = fw::read_text(*it);
  if (!v) return fail(fw::invalid_args_error(invoke.cmd, key, v.error().message));
  return *v;
}

Result<json> values_arg(const fw::Invoke& invoke) {
  auto it = invoke.args->find("values");
  if (it == invoke.args->end() || it->is_null()) return json::array();
  if (!it->is_array()) return fail(fw::invalid_args_error(invoke.cmd, "values", fw::unexpected_value(*it, "a sequence")));
  return *it;
}

// Reads the arguments (cheap, on the calling thread) and returns the database work.
Result<std::move_only_function<Result<json>()>> prepare_call(const std::shared_ptr<SqlStore>& store,
                                                             const fw::Invoke& invoke, std::string_view command) {
  if (command == "load") {
    auto db = TRY(text_arg(invoke, "db"));
    // Captures copies, because the work runs after the invoke handler has returned.
    return [store, db] { return store->load(db); };
  }
  if (command == "execute" || command == "select") {
    auto db = TRY(text_arg(invoke, "db"));
    auto query = TRY(text_arg(invoke, "query"));
    auto values = TRY(values_arg(invoke));
    bool rows = command == "select";
    // The query and values are owned by the closure; run() sees views and references into it.
    return [store, db, query, values, rows] {
      return rows ? store->select(db, query, values) : store->execute(db, query, values);
    };
  }
  // close
  std::optional<std::string> db;
  if (auto it = invoke.args->find("db"); it != invoke.args->end() && !it->is_null()) db = TRY(text_arg(invoke, "db"));
  return [store, db] { return store->close(db); };
}
}  // namespace

fw::Plugin sql_plugin(SqlPluginOptions options) {
  auto store = std::make_shared<SqlStore>(std::move(options));
  fw::Plugin plugin;
  plugin.name = "sql";
  plugin.on_invoke = [store](const fw::App&, fw::Invoke& invoke, std::string_view command) -> bool {
    // False leaves the command unanswered; true means the responder is settled here or by the
    // task.
    if (command != "load" && command != "execute" && command != "select" && command != "close") return false;
    auto responder = invoke.responder;
    auto work = prepare_call(store, invoke, command);
    if (!work) {
      responder->reject(work.error().message);
      return true;
    }
    auto task = [work = std::move(*work), responder]() mutable {
      auto result = run_blocking(TaskFailureText::BackgroundTask, std::move(work));
      if (result) responder->resolve(std::move(*result));
      else responder->reject(result.error().message);
    };
    // A task that was not accepted will not answer, so the refusal is sent from here, through the
    // responder the task merely copied.
    if (!Runtime::global().spawn(std::move(task))) responder->reject("the asynchronous runtime has stopped");
    return true;
  };
  plugin.on_run_event = [store](fw::App&, fw::RunEvent event) {
    // Waits for running queries to stop before the handler returns.
    if (event == fw::RunEvent::Exit) (void)store->close(std::nullopt);
  };
  return plugin;
}

fw::Plugin quillmere_sql_plugin() {
  SqlPluginOptions options;
  // The recorded checksums are taken over these texts, so CR LF and LF copies of the same source
  // agree.
  options.databases.push_back({kDatabaseName, normalized_migration_list()});
  options.folder = [] { return app_data_dir(); };
  return sql_plugin(std::move(options));
}

}  // namespace qm::storage
