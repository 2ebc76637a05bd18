/*
 * Gathers the state of the open terminals and leaves one report file per terminal.
 * snapshot_terminal_sessions copies id, pid and start folder out of each slot, then
 * write_terminal_snapshot judges the copies against a single process table. A terminal running an
 * agent only has its existing report checked; the others get a new record, which takes over the
 * old report's folder when that can be read. The first failure ends the run, and records already
 * written stay on disk.
 */
#include "terminal/terminal_snapshot.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "platform/private_files.h"
#include "terminal/busy_terminals.h"
#include "terminal/pty_session.h"
#include "core/log.h"
#include "terminal/session_observers.h"
#include "terminal/terminal_identity.h"

namespace qm::terminal {
using fw::json;
using fw::sorted_json;

namespace {

// A missing key and a null both give an empty value, while another type, such as "cwd": 5, is an
// error that makes the whole report unreadable.
Result<std::optional<std::string>> optional_text(const sorted_json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

bool is_valid_restore_reference(std::string_view ref) {
  // The empty test has to come first, because ref[0] is read below.
  if (ref.empty() || ref.size() > 512) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(ref[0])) return false;
  return std::all_of(ref.begin(), ref.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

Result<std::optional<SessionReport>> read_session_report(const std::filesystem::path& path) {
  // Any terminal process can write this folder: a link, FIFO or device in a
  // report's place is refused without following or waiting on it.
  auto fd = platform::open_regular_no_follow(path);
  if (!fd) {
    if (fd.error().errno_value == ENOENT) return std::optional<SessionReport>{};
    return fail(fd.error().message);
  }
  auto read = platform::read_capped(fd->get(), kMaxReportBytes);
  if (!read) return fail(read.error().message);
  if (read->over_cap) return fail("Agent session report is too large");
  const std::string& bytes = read->bytes;

  auto read_report = parse_json_strict<sorted_json>(bytes, {.max_depth = 128, .keep_last_duplicate = true});
  if (!read_report) return fail(read_report.error().message);
  const sorted_json& parsed = *read_report;
  if (!parsed.is_object()) return fail("Agent session report is not a JSON object");
  SessionReport report;
  report.agent = TRY(optional_text(parsed, "agent"));
  // A missing id becomes the empty string, which is_valid_restore_reference refuses, so the
  // snapshot treats it like a malformed one.
  report.id = TRY(optional_text(parsed, "id")).value_or("");
  report.cwd = TRY(optional_text(parsed, "cwd"));
  return std::optional<SessionReport>(std::move(report));
}

Result<std::filesystem::path> session_report_path(const std::string& id) {
  if (!is_safe_identity(id)) return fail(kInvalidTerminalIdentity);
  // Reports hold working folders and agent references: a private folder.
  auto dir = ensure_private_app_subdir("terminal-sessions");
  if (!dir) return fail("Could not resolve the application data folder: " + dir.error().message);
  return *dir / (id + ".json");
}

// The kind fills both agent and id: "shell" with the folder "/tmp" gives
// {"agent":"shell","cwd":"/tmp","id":"shell"}. A folder name that is not valid UTF-8 has its bad
// bytes replaced, where the default dump would throw.
std::string snapshot_record(const std::string& kind, const std::optional<std::string>& cwd) {
  json record = json::object();
  record["agent"] = kind;
  record["cwd"] = cwd ? json(*cwd) : json(nullptr);
  record["id"] = kind;
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status write_terminal_snapshot(const fw::App&, const std::vector<SnapshotEntry>& entries) {
  if (entries.empty()) return {};
  // Built once, after the entries were gathered, so every terminal is judged against the same list
  // of processes.
  ProcessTable table = build_process_table();
  for (const auto& entry : entries) {
    // No report can be named for such an id; it must not keep every other terminal unsaved.
    if (!is_safe_identity(entry.session_id)) {
      log_line("pty", "no snapshot for a terminal with an invalid identity: " + entry.session_id);
      continue;
    }
    TerminalActivity activity;
    if (entry.pid) {
      // A child that exited since its entry was made can be missing here; the snapshot then fails
      // rather than guess what the terminal was running.
      if (!table.contains(*entry.pid))
        return fail("Could not inspect terminal " + entry.session_id + "; keeping it open");
      activity = classify_terminal(*entry.pid, table);
    }
    auto path = TRY(session_report_path(entry.session_id));

    if (activity.kind == TerminalActivity::Kind::Agent) {
      auto report = read_session_report(path);
      if (!report) return fail("Could not save terminal " + entry.session_id + ": " + report.error().message);
      const auto& r = *report;
      // The agent must match too: a report left by a different agent, or one naming none, does not
      // count for the agent running now.
      if (!r || r->agent != activity.agent || !is_valid_restore_reference(r->id))
        return fail("The open " + activity.agent + " session has not reported its restore reference yet");
      continue;
    }

    const std::string kind = activity.kind == TerminalActivity::Kind::Idle ? "shell" : "unreported";
    std::optional<std::string> cwd;
    // An unreadable report is no error here, unlike in the agent case: it is about to be replaced,
    // and only its folder is lost.
    if (auto report = read_session_report(path); report && *report) cwd = (*report)->cwd;
    // Without a report the folder the terminal was started in is still known.
    if (!cwd) cwd = entry.cwd;
    // A unique temporary name: two snapshots at once never write the same file.
    // A link in the report's place is replaced, never written through.
    AtomicWriteOptions options{.temp_pattern = path.stem().string() + ".snapshot.{uuid}.tmp", .links = LinkPolicy::replace};
    if (auto s = atomic_write_file(path, snapshot_record(kind, cwd), options); !s)
      return fail("Could not save terminal " + entry.session_id + ": " +
                  (s.error().errno_value ? os_error_text(s.error().errno_value) : s.error().message));
  }
  return {};
}

Status snapshot_terminal_sessions(const fw::App& app) {
  std::vector<SnapshotEntry> entries;
  for (auto& [id, slot] : list_session_slots()) {
    // Held for one slot at a time and released before the process table is built or a file is
    // written, so commands on the terminals do not wait for that work.
    auto lock = lock_slot(*slot);
    PtySession* session = lock->get();
    if (!session || session->parse_jsonl) continue;
    if (session_child_running(*session)) {
      // Without a pid a running child cannot be looked up. Failing here comes before any record is
      // written.
      if (!session->pid) return fail("Cannot inspect terminal " + id);
      entries.push_back({id, session->pid, session->cwd});
    } else {
      entries.push_back({id, std::nullopt, session->cwd});
    }
  }
  return write_terminal_snapshot(app, entries);
}

}  // namespace qm::terminal
