#include "common/storage/sqlite_db.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/unicode_text.h"

namespace qm::storage {
using fw::json;

void SqliteDb::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::ReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail("could not open the database " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

namespace {
// Plain VACUUM attaches a temporary database with an empty name; every other
// attachment names a file, which could be anywhere.
int confining_authorizer(void*, int action, const char* arg1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      return arg1 && arg1[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// An authorizer refusal reads as what it is, not as SQLite's "not authorized".
std::string error_text(sqlite3* db) {
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_AUTH) return kConfinedSentence;
  return sqlite3_errmsg(db);
}
}  // namespace

Status SqliteDb::confine_to_own_file() {
  if (sqlite3_set_authorizer(db_.get(), confining_authorizer, nullptr) != SQLITE_OK) return fail(error_message());
  if (sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
    return fail(error_message());
  return {};
}

Status SqliteDb::exec(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  if (int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error); rc != SQLITE_OK) {
    std::string message = error && (rc & 0xff) != SQLITE_AUTH ? error : error_message();
    sqlite3_free(error);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> SqliteDb::prepare(std::string_view sql, size_t* tail) {
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  Statement statement(db_.get(), stmt);
  if (rc != SQLITE_OK) return fail(error_message());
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
      return bind_text(i, v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return bind_null(i);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

std::string Statement::parameter_name(int i) const {
  const char* name = sqlite3_bind_parameter_name(stmt_.get(), i);
  return name ? name : "";
}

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
  int n = sqlite3_column_bytes(stmt_.get(), i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Statement::column_blob(int i) const {
  const void* p = sqlite3_column_blob(stmt_.get(), i);
  int n = sqlite3_column_bytes(stmt_.get(), i);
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
      if (!is_valid_utf8(text)) text = to_lossy_utf8(text);
      return text;
    }
    case SQLITE_BLOB: {
      json bytes = json::array();
      for (unsigned char c : column_blob(i)) bytes.push_back(static_cast<int>(c));
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace qm::storage
