/*
 * Wraps SQLite connections and prepared statements as owning objects whose failures come back as
 * Results. An opened connection is unrestricted until harden_for_untrusted_sql() installs an
 * authorizer, size limits, a progress handler and a checked printf. The authorizer leaves its
 * reason in a thread-local string, from which the error text is built; the progress handler reads
 * the deadline and stop flag from a Watch that other threads may set. Statements carry values
 * between JSON and SQLite's column types in both directions.
 */
#include "common/storage/sqlite_db.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <array>

#include "core/unicode_text.h"

namespace qm::storage {
using fw::json;

// The v2 close tolerates statements that are still alive: SQLite frees the connection once the
// last of them is finalized. Null does nothing.
void SqliteDb::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, OpenMode mode) {
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep it to one
  // thread at a time; stop() is the exception.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::ReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, since SQLite usually hands out a handle even
  // when opening fails, and it must still be closed. The handle is null when memory ran out, hence
  // sqlite3_errstr below.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail("could not open the database " + path.string() + ": " + message);
  }
  // From here on codes carry detail in their upper bits, so comparisons with a primary code mask
  // with 0xff.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

namespace {
// Set by the authorizer, on the thread that prepares, for the error text.
thread_local std::string refusal;

int refuse(std::string why) {
  refusal = std::move(why);
  return SQLITE_DENY;
}

// Ignores ASCII case, as SQLite does for these names: "MMAP_SIZE" matches "mmap_size". A null name
// matches nothing.
template <size_t N>
bool named(const char* name, const std::array<std::string_view, N>& names) {
  if (!name) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto n : names)
    if (lower == n) return true;
  return false;
}

// Functions that hand out or take memory addresses, load code, or reach
// files (the last three exist only where a shell adds them).
constexpr std::array<std::string_view, 5> kRefusedFunctions = {"fts3_tokenizer", "load_extension", "readfile",
                                                              "writefile", "edit"};
// Pragmas that change the whole process, point it at other folders, weaken
// the defences above, or lift the size bound; reading them is harmless.
constexpr std::array<std::string_view, 11> kRefusedPragmaSettings = {
    "writable_schema", "trusted_schema", "temp_store_directory", "data_store_directory", "hard_heap_limit",
    "soft_heap_limit", "threads", "mmap_size", "max_page_count", "locking_mode", "schema_version"};
// Virtual tables that may be created: full text and spatial indexes. Any
// other module (tokenizer access, raw pages, files) is refused.
constexpr std::array<std::string_view, 7> kAllowedModules = {"fts3", "fts4", "fts5", "fts5vocab", "rtree",
                                                            "rtree_i32", "geopoly"};

// Plain VACUUM attaches a temporary database with an empty name; every other
// attachment names a file, which could be anywhere.
int untrusted_authorizer(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      // The file name is null when it is not a literal, as in "ATTACH ?1 AS x", and that is
      // refused as well.
      return arg1 && arg1[0] == '\0' ? SQLITE_OK : refuse(kConfinedSentence);
    case SQLITE_DETACH:
      return refuse(kConfinedSentence);
    case SQLITE_FUNCTION:
      if (named(arg2, kRefusedFunctions)) return refuse(std::string(arg2) + " " + kRefusedFunctionSentence);
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (arg2 && named(arg1, kRefusedPragmaSettings))
        return refuse("setting PRAGMA " + std::string(arg1) + " " + kRefusedFunctionSentence);
      return SQLITE_OK;
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      if (!named(arg2, kAllowedModules))
        return refuse("the virtual table module " + std::string(arg2 ? arg2 : "") + " " + kRefusedFunctionSentence);
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// An authorizer refusal reads as what it is, not as SQLite's "not authorized".
// (A refused function reads "not authorized to use function" with a plain error code.)
std::string error_text(sqlite3* db) {
  std::string_view message = sqlite3_errmsg(db);
  // The mask reduces an extended code to its primary one: 279 & 0xff is 23, SQLITE_AUTH.
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_AUTH || (!refusal.empty() && message.starts_with("not authorized")))
    return refusal.empty() ? kConfinedSentence : refusal;
  return std::string(message);
}

int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A value (text or blob, and so any row) up to 32 MiB: the largest stored
// value is 16 MiB. SQL text up to 4 MiB (values come bound, not spliced).
constexpr int kMaxValueBytes = 32 * 1024 * 1024;
constexpr int kMaxSqlBytes = 4 * 1024 * 1024;
// The file stays under 8 GiB (at 4 KiB pages; larger pages scale it).
constexpr int64_t kMaxPages = 2 * 1024 * 1024;
// How many VM steps run between two looks at the deadline.
constexpr int kProgressSteps = 1000;

// The library's printf repeats a %c once per unit of its precision even past
// the size limit (billions of steps inside one VM step, which no deadline
// sees), so a width or precision beyond the limit is refused up front; the
// rest is the library's own printf, run on a private connection.
bool format_within_limit(sqlite3_value** argv, int argc) {
  // Walks the format as the library would, keeping count of the arguments used, because "*" takes
  // its number from them. For "%*.3f" with 8 and 2.5, the width is 8, the precision 3, and next
  // goes from 1 to 3.
  const auto* f = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!f) return true;
  int next = 1;
  auto number = [&](size_t& i) -> int64_t {
    if (f[i] == '*') {
      ++i;
      // A missing argument counts as 0.
      int64_t v = next < argc ? sqlite3_value_int64(argv[next]) : 0;
      ++next;
      // A negative width means left alignment, so its size is what matters. INT64_MIN has no
      // positive counterpart and becomes INT64_MAX.
      return v < 0 ? (v == INT64_MIN ? INT64_MAX : -v) : v;
    }
    int64_t v = 0;
    // The cap keeps the next v * 10 + 9 within int64_t however many digits follow.
    for (; f[i] >= '0' && f[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (f[i] - '0'), INT64_MAX / 16);
    return v;
  };
  for (size_t i = 0; f[i];) {
    if (f[i++] != '%') continue;
    // "%%" prints a percent sign and uses up no argument, so next must stay.
    if (f[i] == '%') {
      ++i;
      continue;
    }
    while (f[i] && std::strchr("-+ #0!,", f[i])) ++i;
    int64_t width = number(i), precision = 0;
    if (f[i] == '.') {
      ++i;
      precision = number(i);
    }
    while (f[i] == 'l') ++i;
    if (!f[i]) break;
    ++i;
    ++next;
    // "%.40000000c" is refused: 40000000 is more than the 33554432 allowed.
    if (width > kMaxValueBytes || precision > kMaxValueBytes) return false;
  }
  return true;
}

void checked_printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1) return sqlite3_result_null(ctx);
  if (!format_within_limit(argv, argc)) return sqlite3_result_error_toobig(ctx);
  // A separate connection that still has the library's printf; on the calling connection that name
  // leads back to this function.
  sqlite3* formatter = static_cast<sqlite3*>(sqlite3_user_data(ctx));
  // Three arguments give "SELECT printf(?1,?2,?3)".
  std::string sql = "SELECT printf(?1";
  for (int i = 2; i <= argc; ++i) sql += ",?" + std::to_string(i);
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(formatter, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return sqlite3_result_error(ctx, sqlite3_errmsg(formatter), -1);
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(stmt, i + 1, argv[i]);
  int rc = sqlite3_step(stmt);
  // SQLite copies the value into the result, which must happen before the finalize below frees the
  // row.
  if (rc == SQLITE_ROW) sqlite3_result_value(ctx, sqlite3_column_value(stmt, 0));
  else sqlite3_result_error(ctx, sqlite3_errmsg(formatter), -1);
  sqlite3_finalize(stmt);
}
}  // namespace

SqliteDb::Watch::~Watch() { sqlite3_close_v2(formatter); }

Status SqliteDb::harden_for_untrusted_sql() {
  sqlite3* db = db_.get();
  auto config = [&](int op, int on) -> Status {
    // Reads the setting back, so an option that did not take effect is an error and not a silent
    // gap.
    int now = -1;
    if (sqlite3_db_config(db, op, on, &now) != SQLITE_OK || now != on) return fail(error_message());
    return {};
  };
  TRY_STATUS(config(SQLITE_DBCONFIG_DEFENSIVE, 1));
  TRY_STATUS(config(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0));
  TRY_STATUS(config(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0));
  TRY_STATUS(config(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0));
  // Before the authorizer, which refuses to change it.
  TRY_STATUS(exec("PRAGMA max_page_count = " + std::to_string(kMaxPages)));
  // Applies to statements prepared from now on.
  if (sqlite3_set_authorizer(db, untrusted_authorizer, nullptr) != SQLITE_OK) return fail(error_message());
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
  // Lives on the heap because SQLite keeps the raw pointer: its address stays the same when the
  // SqliteDb is moved. A second call reuses it.
  if (!watch_) watch_ = std::make_unique<Watch>();
  sqlite3_progress_handler(db, kProgressSteps, &SqliteDb::on_progress, watch_.get());
  if (!watch_->formatter) {
    if (sqlite3_open_v2(":memory:", &watch_->formatter, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      return fail("could not open the database's formatter: " + std::string(sqlite3_errmsg(watch_->formatter)));
    sqlite3_limit(watch_->formatter, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  }
  // Both names lead to the same function, so both are replaced. With the schema untrusted, a
  // function without the INNOCUOUS flag could no longer be used in views and triggers;
  // DETERMINISTIC keeps it usable in indexes.
  for (const char* name : {"printf", "format"})
    if (sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, watch_->formatter,
                                   checked_printf, nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(error_message());
  return {};
}

// Cuts a statement short at its deadline or when stopped.
int SqliteDb::on_progress(void* data) {
  // A nonzero return makes SQLite end the running statement as interrupted. The stop flag is
  // looked at first and so outranks the deadline; a change missed by a relaxed load is seen at a
  // later look.
  auto* watch = static_cast<Watch*>(data);
  if (watch->stop.load(std::memory_order_relaxed)) {
    watch->stopped.store(static_cast<int>(Stopped::Stop));
    return 1;
  }
  int64_t deadline = watch->deadline_ns.load(std::memory_order_relaxed);
  if (deadline != 0 && steady_ns(std::chrono::steady_clock::now()) >= deadline) {
    watch->stopped.store(static_cast<int>(Stopped::Deadline));
    return 1;
  }
  return 0;
}

void SqliteDb::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!watch_) return;
  // Forgets an earlier deadline cut but leaves the stop flag alone, so a closed connection stays
  // stopped.
  watch_->stopped.store(static_cast<int>(Stopped::No));
  // 0 stands for no deadline, so a real one is at least 1.
  watch_->deadline_ns.store(deadline ? std::max<int64_t>(1, steady_ns(*deadline)) : 0);
}

void SqliteDb::stop() {
  if (!watch_) return;
  // The flag is set before the interrupt: sqlite3_interrupt affects statements running now, the
  // flag those that start later. It is meant to be called from another thread while a query holds
  // the connection.
  watch_->stop.store(true);
  sqlite3_interrupt(db_.get());
}

SqliteDb::Stopped SqliteDb::stopped() const {
  if (!watch_) return Stopped::No;
  // Reads the flag itself, so a stop shows even when no statement was running to notice it.
  if (watch_->stop.load()) return Stopped::Stop;
  return static_cast<Stopped>(watch_->stopped.load());
}

Status SqliteDb::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise; a NUL inside the text
  // would end it early.
  std::string text(sql);
  char* error = nullptr;
  // A reason left by an earlier statement on this thread would otherwise be reported for the wrong
  // one.
  refusal.clear();
  if (int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error); rc != SQLITE_OK) {
    // An authorization error goes through error_message() to get the authorizer's reason. The
    // message is copied before SQLite's buffer is freed.
    std::string message = error && (rc & 0xff) != SQLITE_AUTH ? error : error_message();
    sqlite3_free(error);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> SqliteDb::prepare(std::string_view sql, size_t* tail) {
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  refusal.clear();
  // The length is passed, so a view into a longer text works. SQLite compiles the first statement
  // and points rest just behind it.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  Statement statement(db_.get(), stmt);
  if (rc != SQLITE_OK) return fail(error_message());
  // "SELECT 1; SELECT 2" gives 9, counted from the start of this view. On failure the caller's
  // value is untouched.
  if (tail) *tail = rest ? static_cast<size_t>(rest - sql.data()) : sql.size();
  return statement;
}

int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int64_t SqliteDb::changes() const { return sqlite3_changes64(db_.get()); }
int64_t SqliteDb::total_changes() const { return sqlite3_total_changes64(db_.get()); }
std::string SqliteDb::error_message() const { return error_text(db_.get()); }

Status Statement::check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK) return {};
  return fail(std::string(what) + ": " + error_text(db_));
}

Status Statement::bind_null(int i) { return check(sqlite3_bind_null(stmt_.get(), i), "bind"); }
Status Statement::bind_int(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_.get(), i, v), "bind"); }
Status Statement::bind_text(int i, std::string_view v) {
  // TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go at once. A view with a
  // null data pointer binds NULL, not empty text.
  return check(sqlite3_bind_text64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
}
Status Statement::bind_blob(int i, std::string_view v) {
  return check(sqlite3_bind_blob64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT), "bind");
}

Status Statement::bind_json(int i, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return bind_null(i);
    case json::value_t::boolean:
      return bind_int(i, v.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
      return bind_int(i, v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // SQLite integers are signed 64-bit. A larger value is stored as a double and may lose
      // digits: 18446744073709551615 becomes 18446744073709551616.0.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return bind_int(i, static_cast<int64_t>(u));
      return check(sqlite3_bind_double(stmt_.get(), i, static_cast<double>(u)), "bind");
    }
    case json::value_t::number_float:
      return check(sqlite3_bind_double(stmt_.get(), i, v.get<double>()), "bind");
    case json::value_t::string:
      return bind_text(i, v.get_ref<const std::string&>());
    case json::value_t::binary:
      return bind_blob(i, std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
    case json::value_t::array:
    case json::value_t::object:
      // Arrays and objects are stored as JSON text, so a blob read by column_json and bound again
      // arrives as text such as "[1,255]". Invalid UTF-8 is replaced, where a strict dump would
      // throw.
      return bind_text(i, v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return bind_null(i);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

std::string Statement::parameter_name(int i) const {
  const char* name = sqlite3_bind_parameter_name(stmt_.get(), i);
  // A bare "?" has no name and gives an empty string, which bind_values takes to mean its
  // position.
  return name ? name : "";
}

// True means a row is ready to read, false that the statement is done. Column values must be read
// before the next step.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }
std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_.get(), i);
  return name ? name : "";
}
bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL; }
int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_.get(), i); }

std::string Statement::column_text(int i) const {
  const auto* p = sqlite3_column_text(stmt_.get(), i);
  // Asked for after the text, since fetching it may convert the value and change its length. Using
  // the count keeps NUL characters inside the text.
  int n = sqlite3_column_bytes(stmt_.get(), i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Statement::column_blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_.get(), i);
  int n = sqlite3_column_bytes(stmt_.get(), i);
  // SQLite returns null for an empty blob too, so NULL and an empty blob both give an empty
  // string.
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

json Statement::column_json(int i) const {
  switch (sqlite3_column_type(stmt_.get(), i)) {
    case SQLITE_INTEGER:
      return column_int(i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_.get(), i);
    case SQLITE_TEXT: {
      std::string text = column_text(i);
      // SQLite does not check that stored text is UTF-8, but the JSON library throws when it
      // serializes text that is not.
      if (!is_valid_utf8(text)) text = to_lossy_utf8(text);
      return text;
    }
    case SQLITE_BLOB: {
      json bytes = json::array();
      // Each byte becomes a number: the bytes 01 FF read [1, 255].
      for (unsigned char c : column_blob(i)) bytes.push_back(static_cast<int>(c));
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace qm::storage
