#pragma once
// A small owner of one SQLite connection (the system library) and its prepared
// statements. Not thread-safe: callers serialize use of one connection.
// Values reach SQL only as bound parameters, never as text spliced into a query.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::storage {

enum class OpenMode { ReadWrite, ReadWriteCreate };

inline constexpr const char* kConfinedSentence =
    "ATTACH, DETACH and VACUUM INTO are not allowed: the database cannot reach files outside itself";

// Refusals of what would reach the process's memory, files or settings.
inline constexpr const char* kRefusedFunctionSentence = "is not allowed: it reaches outside the database";

class Statement;

class SqliteDb {
 public:
  // Opens the file as a plain path (no URI forms). ReadWrite never creates it.
  static Result<SqliteDb> open(const std::filesystem::path& path, OpenMode mode);
  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;

  // Readies the connection for SQL from an untrusted source. It stays in its
  // own file: ATTACH, DETACH and VACUUM INTO (which attaches its target) are
  // refused with kConfinedSentence. It reaches no memory or setting of the
  // process: defensive mode, no extension loading, no FTS3 tokenizer
  // pointers, an untrusted schema, and an authorizer refusing the functions,
  // pragmas and virtual tables that have no switch. Values, statements and the
  // file have size limits, and a statement can be stopped (see stop()).
  Status harden_for_untrusted_sql();

  // While set, a statement still running at the deadline fails; stop() fails
  // the running one and every later one until clear_stop(). Both are noticed
  // between VM steps and need harden_for_untrusted_sql(). stop() may be called
  // from any thread while another uses the connection.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  void stop();
  enum class Stopped { No, Deadline, Stop };
  // Why the last statement was cut short, if it was.
  Stopped stopped() const;

  // Runs every statement of a script that takes no parameters.
  Status exec(std::string_view sql);
  // The first statement of `sql`; `tail` (if given) receives the offset of the rest.
  Result<Statement> prepare(std::string_view sql, size_t* tail = nullptr);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  int64_t total_changes() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Read by the progress handler on the connection's thread; written by any.
  struct Watch {
    std::atomic<int64_t> deadline_ns{0};  // steady clock; 0 for none
    std::atomic<bool> stop{false};
    std::atomic<int> stopped{0};
    sqlite3* formatter = nullptr;  // a private connection whose printf the checked one calls
    ~Watch();
  };
  static int on_progress(void* data);
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  // Declared first so it outlives the connection that points at it.
  std::unique_ptr<Watch> watch_;
  std::unique_ptr<sqlite3, Closer> db_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  explicit operator bool() const { return static_cast<bool>(stmt_); }  // false for text with no statement

  Status bind_null(int index);
  Status bind_int(int index, int64_t value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  // null, booleans (as 0/1), numbers and text as themselves; arrays and objects as their JSON text.
  Status bind_json(int index, const fw::json& value);

  int parameter_count() const;
  // The parameter's name with its prefix ("$1", ":id"), or empty for a bare "?".
  std::string parameter_name(int index) const;

  // True while a row is available; false when done.
  Result<bool> step();
  int column_count() const;
  std::string column_name(int index) const;
  bool column_is_null(int index) const;
  int64_t column_int(int index) const;
  std::string column_text(int index) const;
  std::string column_blob(int index) const;
  // INTEGER and REAL as numbers, TEXT as text (ill-formed UTF-8 replaced), BLOB
  // as an array of byte values, NULL as null.
  fw::json column_json(int index) const;

 private:
  friend class SqliteDb;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc, std::string_view what) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

}  // namespace qm::storage
