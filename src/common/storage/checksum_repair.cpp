/*
 * Corrects stored migration checksums that were computed from CR LF text. At start-up the
 * plug-in's set-up finds the data folder and runs the repair on its database; the stored rows are
 * compared with the built-in migrations, and only the matching rows are updated. The outcome is at
 * most one log line, and a failure does not stop start-up.
 */
#include "common/storage/checksum_repair.h"

#include <algorithm>

#include "common/storage/migrations.h"
#include "common/storage/migrator.h"
#include "common/storage/sha384.h"
#include "common/storage/sqlite_db.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"

namespace qm::storage {
namespace {
// Expects text with LF endings only: "a\nb" becomes "a\r\nb", but an existing CR LF would gain a
// second CR. The reserve is just an estimate of one line break per 16 characters.
std::string windows_form(const std::string& normalized) {
  std::string out;
  out.reserve(normalized.size() + normalized.size() / 16);
  for (char c : normalized) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
}  // namespace

std::vector<StoredChecksum> migration_checksums(const std::vector<StoredChecksum>& rows,
                                                const std::vector<Migration>& migrations) {
  std::vector<StoredChecksum> repairs;
  for (const auto& row : rows) {
    auto it = std::find_if(migrations.begin(), migrations.end(), [&](const auto& m) { return m.version == row.version; });
    // A version not in the list, or a checksum of another length, is left alone.
    if (it == migrations.end() || row.checksum.size() != kSha384Size) continue;
    std::string normalized = normalize_line_endings(it->sql);
    std::string current = sha384(normalized);
    // A text without line breaks has the same checksum in both forms, so the first test already
    // rules it out.
    if (row.checksum != current && row.checksum == sha384(windows_form(normalized)))
      repairs.push_back({row.version, current});
  }
  return repairs;
}

std::vector<StoredChecksum> migration_checksums(const std::vector<StoredChecksum>& rows) {
  return migration_checksums(rows, migration_list());
}

Result<int64_t> repair_checksums(const std::filesystem::path& database) {
  auto db = TRY(SqliteDb::open(database, OpenMode::ReadWrite));
  auto lookup = TRY(db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TRY_STATUS(lookup.bind_text(1, kMigrationTable));
  // Without the migration table there is nothing to repair, so the answer is 0 and not an error.
  if (!TRY(lookup.step())) return 0;

  std::vector<StoredChecksum> rows;
  // All rows are collected before the first update, so the table is not changed while it is being
  // read.
  auto select = TRY(db.prepare(std::string("SELECT version, checksum FROM ") + kMigrationTable));
  while (TRY(select.step())) rows.push_back({select.column_int(0), select.column_blob(1)});

  int64_t count = 0;
  for (const auto& repair : migration_checksums(rows)) {
    auto update = TRY(db.prepare(std::string("UPDATE ") + kMigrationTable + " SET checksum = ?1 WHERE version = ?2"));
    TRY_STATUS(update.bind_blob(1, repair.checksum));
    TRY_STATUS(update.bind_int(2, repair.version));
    TRY(update.step());
    ++count;
  }
  return count;
}

std::optional<std::string> repair_migration_checksums_in(const std::filesystem::path& folder) {
  auto database = folder / kDatabaseFile;
  std::error_code ec;
  // With the error code form, a failed lookup does not throw and counts as no database.
  if (!std::filesystem::exists(database, ec)) return std::nullopt;
  auto outcome = run_blocking(TaskFailureText::Description, [&] { return repair_checksums(database); });
  std::optional<std::string> line;
  // Zero repairs leave the line empty, so an ordinary start logs nothing.
  if (!outcome) line = "[storage] migration checksum repair failed: " + outcome.error().message;
  else if (*outcome > 0) line = "[storage] repaired " + std::to_string(*outcome) + " migration checksums";
  if (line) log_raw(*line);
  return line;
}

fw::Plugin migration_checksums_plugin() {
  fw::Plugin plugin;
  plugin.name = "migration-checksums";
  plugin.setup = [](fw::App&) -> Status {
    // The result is dropped because the repair has already logged it; without a data folder the
    // step is skipped.
    if (auto folder = app_data_dir()) (void)repair_migration_checksums_in(*folder);
    return {};
  };
  return plugin;
}

}  // namespace qm::storage
