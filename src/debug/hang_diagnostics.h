#pragma once
// Hang reports: a private JSON report of the page's last snapshots (and, when
// asked for, a memory dump) in <base>/Quillmere/logs, base being the
// application-data base folder. Both folders are made 0700 and opened without
// following links; the report is created new with mode 0600 and synced. Every
// save first prunes "hang-" and "crash-" files older than the retention period.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "debug/watchdog_state.h"

namespace qm::debug {

inline constexpr const char* kDiagnosticsNotSaved = "Diagnostics could not be saved.";
inline constexpr const char* kDiagnosticLinks = "Diagnostic directories must not be links";

struct HangFiles {
  std::string report;               // the report's full path, or kDiagnosticsNotSaved
  std::optional<std::string> dump;  // the dump's full path, when one was written
};

// <base>/Quillmere/logs (nothing when base cannot be resolved).
std::optional<std::filesystem::path> diagnostics_dir();

// Never fails outward: a failure is logged once ("[diagnostics] …") and
// answers kDiagnosticsNotSaved without a dump.
HangFiles save_hang_diagnostics(int64_t hang_secs, WatchdogState& state = watchdog_state());

// Deletes "hang-"/"crash-" files (never links or folders) modified more than
// the retention period before `now`; entries from the future stay.
void prune_old_diagnostics(int dir_fd, int64_t now);

// QUILLMERE_ENABLE_MEMORY_DUMPS is exactly "1".
bool memory_dumps_enabled();

}  // namespace qm::debug
