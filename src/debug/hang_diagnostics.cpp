/*
 * Writes a hang report, and on request a memory dump, into a private logs folder. The folders are
 * opened one below the other and held as descriptors, so pruning and the creation of the report
 * work relative to the logs folder that was checked. The inner save passes errors up, and
 * save_hang_diagnostics turns them into one log line and a fixed text. Snapshots come from the
 * shared watchdog state under its lock.
 */
#include "debug/hang_diagnostics.h"

#include <nlohmann/json.hpp>

#include <cerrno>

#include "core/log.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "debug/civil_time.h"
#include "debug/data_policy.h"
#include "framework/json_fwd.h"
#include "platform/core_dump.h"
#include "platform/folder_fd.h"

namespace qm::debug {
using fw::sorted_json;

namespace {

// One level below a held folder: made 0700 when missing, refused when a link
// or anything but a folder stands there.
Result<UniqueFd> private_folder_at(int parent_fd, const std::string& name) {
  TRY_STATUS(platform::make_folder_at(parent_fd, name, 0700));
  // Looks at the entry before opening it, so a link or a plain file gets the specific refusal text
  // instead of a system error.
  auto info = TRY(platform::entry_info_at(parent_fd, name));
  if (info.is_link || !info.is_folder) return fail(kDiagnosticLinks);
  auto fd = platform::open_folder_at(parent_fd, name);
  // Swapped for a link or a file since the look: the same refusal.
  if (!fd && (fd.error().errno_value == ELOOP || fd.error().errno_value == ENOTDIR)) return fail(kDiagnosticLinks);
  if (!fd) return fd;
  // An earlier run (or another program) may have left it open to others.
  auto opened = TRY(platform::entry_info(fd->get()));
  // The mask covers group and other bits: 0755 & 077 is 055, so the folder is set to 0700, while
  // 0700 gives 0 and is left alone.
  if ((opened.mode & 077) != 0) TRY_STATUS(platform::set_file_mode(fd->get(), 0700));
  return fd;
}

Result<HangFiles> save(int64_t hang_secs, WatchdogState& state) {
  auto base = app_data_base_dir();
  if (!base) return fail("the application-data folder could not be resolved (no home folder)");
  // A relative path would depend on the working directory of the moment.
  if (!base->is_absolute()) return fail("An absolute user configuration directory is required");
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  if (ec) return fail(ec.message());
  auto base_fd = TRY(platform::open_folder(*base));
  auto app_fd = TRY(private_folder_at(base_fd.get(), "Quillmere"));
  auto logs_fd = TRY(private_folder_at(app_fd.get(), "logs"));
  // The path form serves the returned names and the dump request; the report itself is created
  // through the descriptor.
  const auto dir = *base / "Quillmere" / "logs";

  prune_old_diagnostics(logs_fd.get(), unix_now());

  const std::string timestamp = compact_utc(unix_now());
  // The time has a resolution of one second, so the UUID keeps two reports from the same second
  // apart.
  const std::string stem = "hang-" + timestamp + "-" + uuid_v4();
  // Clamped before the cast, since a negative value would become a huge unsigned one.
  sorted_json report = {{"hangDurationSecs", static_cast<uint64_t>(hang_secs < 0 ? 0 : hang_secs)},
                        {"hangTimestamp", timestamp}};
  // If the lock cannot be had, the report is still written, without the "snapshots" key.
  if (auto ring = state.snapshots.lock()) {
    sorted_json snapshots = sorted_json::array();
    for (const auto& s : **ring) snapshots.push_back(diag_snapshot_json(s));
    report["snapshots"] = std::move(snapshots);
  }
  // The replace handler substitutes invalid UTF-8; the strict default would throw and lose the
  // report.
  const std::string text = report.dump(2, ' ', false, sorted_json::error_handler_t::replace);
  const std::string report_name = stem + ".json";
  auto file = TRY(platform::create_file_at(logs_fd.get(), report_name, 0600));
  TRY_STATUS(platform::write_all(file.get(), text));
  TRY_STATUS(platform::sync_file(file.get()));

  HangFiles out{(dir / report_name).string(), std::nullopt};
  if (memory_dumps_enabled()) {
    const std::string dump_name = stem + ".dmp";
    // The report is already synced here, so a failed dump leaves the dump path empty and the save
    // still succeeds.
    if (platform::write_core_dump({.dir_fd = logs_fd.get(), .folder = dir.string(), .name = dump_name}))
      out.dump = (dir / dump_name).string();
  }
  return out;
}
}  // namespace

std::optional<std::filesystem::path> diagnostics_dir() {
  auto base = app_data_base_dir();
  if (!base) return std::nullopt;
  return *base / "Quillmere" / "logs";
}

HangFiles save_hang_diagnostics(int64_t hang_secs, WatchdogState& state) {
  auto saved = save(hang_secs, state);
  if (saved) return std::move(*saved);
  log_raw("[diagnostics] Could not save private diagnostic files: " + saved.error().message);
  return {kDiagnosticsNotSaved, std::nullopt};
}

void prune_old_diagnostics(int dir_fd, int64_t now) {
  const int64_t retention = static_cast<int64_t>(get_data_policy().retention_days) * 86400;
  auto names = platform::list_folder(dir_fd);
  // A folder that cannot be listed ends the pruning quietly, and the save goes on.
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with("hang-") && !name.starts_with("crash-")) continue;
    auto info = platform::entry_info_at(dir_fd, name);
    if (!info || info->is_folder || info->is_link) continue;
    int64_t age = now - info->modified_secs;
    if (age < 0) continue;
    // The comparison is strict: with 7 days, a file aged 604800 s stays and one aged 604801 s
    // goes. A failed removal is ignored, so the file is considered again at the next save.
    if (age > retention) (void)platform::remove_file_at(dir_fd, name);
  }
}

bool memory_dumps_enabled() {
  auto v = env_var("QUILLMERE_ENABLE_MEMORY_DUMPS");
  return v && *v == "1";
}

}  // namespace qm::debug
