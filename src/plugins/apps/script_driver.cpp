/*
 * Runs one PowerShell script against an app's automation object and turns the result into a JSON
 * outcome. run_app_script takes the app's run lock, writes the wrapped script into a private
 * folder and starts pwsh. Two threads then drain its output while the calling thread polls for
 * exit, cancellation, a lasting dialog and the time limit. The script reports back through two
 * small files, the ids of processes it started and a window handle, which are read before the
 * folder is deleted. A stopped run marks the app unfinished, and run_app_script_checked uses that
 * mark to probe the app before new work goes to it.
 */
#include "plugins/apps/script_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/unicode_text.h"
#include "core/uuid.h"
#include "platform/cli_job.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/request_cancellation.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex run_locks_mutex;
// One mutex per app id, created on first use and never removed, so runs of the same app queue up
// while different apps run side by side.
std::map<std::string, std::shared_ptr<std::mutex>> run_locks;

std::mutex unfinished_mutex;
// Ids of apps whose last run was stopped. Kept in memory only, so a restart forgets them.
std::set<std::string> unfinished_apps;

// The map's mutex is held for the lookup only. Holding it during a run would make each app wait
// for the others.
std::shared_ptr<std::mutex> app_run_lock(const std::string& id) {
  std::lock_guard lock(run_locks_mutex);
  auto& entry = run_locks[id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// One output stream, kept up to one byte past the cap; the pipe is closed
// once that much has come.
struct StreamCapture {
  // Filled by the reader thread without a lock, so it may be read only after join().
  std::string bytes;
  std::thread reader;

  // The thread keeps a pointer to this object, which must therefore stay in place until join()
  // returns.
  void start(UniqueFd fd) {
    reader = std::thread([this, fd = std::move(fd)]() mutable {
      char buffer[16384];
      while (bytes.size() <= kScriptOutputCap) {
        // With 262144 bytes held, one more is asked for. Getting it makes the size 262145, which
        // ends the loop and tells cut output from output that exactly fills the cap.
        size_t want = std::min(sizeof buffer, kScriptOutputCap + 1 - bytes.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
      }
      // With the read end closed, a script that goes on writing gets an error instead of blocking
      // on a full pipe.
      fd.reset();
    });
  }
  void join() {
    if (reader.joinable()) reader.join();
  }
};

// Signed 64-bit decimal, an optional sign and digits only.
std::optional<int64_t> read_window_file(const fs::path& path) {
  auto fd = platform::open_regular_no_follow(path);
  if (!fd) return std::nullopt;
  // The longest valid text, -9223372036854775808, has 20 characters. Asking for 21 lets a longer
  // file show itself and be refused rather than cut.
  auto text = platform::read_up_to(fd->get(), 21);
  if (!text || text->size() > 20) return std::nullopt;
  return parse_window_handle(*text);
}

// Ends the processes a stopped run started, unless they show a window: each
// listed process of the app with its descendants (a launcher's program).
void end_started_processes(const App& app, const fs::path& pids_path) {
  // The script writes this list only when it started the app, so a missing file means there is
  // nothing to end.
  auto fd = platform::open_regular_no_follow(pids_path);
  if (!fd) return;
  auto text = platform::read_up_to(fd->get(), 65536);
  if (!text) return;
  const auto app_pids = app_process_ids(app.executable);
  size_t pos = 0;
  // For "41,57" and a newline the pieces are "41" and, once trimmed, "57". The last piece moves
  // pos past the end, which stops the loop.
  while (pos <= text->size()) {
    size_t comma = text->find(',', pos);
    if (comma == std::string::npos) comma = text->size();
    std::string_view piece = trim_unicode_white_space(std::string_view(*text).substr(pos, comma - pos));
    pos = comma + 1;
    // Ten digits are enough for 4294967295, the largest id accepted. Refusing longer pieces keeps
    // stoull from throwing, and larger ten-digit values are dropped by the range check after it.
    if (piece.empty() || piece.size() > 10 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t id = std::stoull(std::string(piece));
    if (id == 0 || id > UINT32_MAX) continue;
    // Only our own user's processes of the app, whatever we are allowed to signal.
    if (std::find(app_pids.begin(), app_pids.end(), static_cast<uint32_t>(id)) == app_pids.end()) continue;
    auto instance = process_with_descendants(static_cast<uint32_t>(id));
    // Seen before the window check, so that a pid reused meanwhile is not signalled.
    std::vector<ProcessIdentity> seen;
    for (uint32_t pid : instance)
      if (auto identity = process_identity(static_cast<pid_t>(pid))) seen.push_back(*identity);
    // One window anywhere in the group spares the whole group, since the user may be working in
    // it.
    if (!find_process_windows(instance).empty()) continue;
    kill_processes(seen);
  }
}

}  // namespace

// PowerShell reads U+2018 to U+201B as single quotes too, so any of them would end the literal.
// Doubling turns it's into it''s. Invalid bytes are copied unchanged, and the caller supplies the
// surrounding quotes.
std::string quote_powershell_literal(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    Utf8Char c = decode_utf8_at(text, pos);
    std::string_view piece = text.substr(pos, c.length);
    out += piece;
    if (c.valid && (c.code_point == U'\'' || (c.code_point >= 0x2018 && c.code_point <= 0x201B))) out += piece;
    pos += c.length;
  }
  return out;
}

std::string build_app_script(const App& app, std::string_view script, const fs::path& pids_path,
                             const fs::path& window_path) {
  // Get-Process expects the name without its extension, so only the part after the last dot goes:
  // "tool.v2.exe" becomes "tool.v2".
  std::string name = fs::path(app.executable).filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  if (!is_valid_utf8(name)) name.clear();
  const std::string process = quote_powershell_literal(name);
  const std::string prog_id = quote_powershell_literal(app.prog_id);
  const std::string pids = quote_powershell_literal(to_lossy_utf8(pids_path.string()));
  const std::string window = quote_powershell_literal(to_lossy_utf8(window_path.string()));
  std::string s;
  auto line = [&](std::string_view text) {
    s += text;
    s += '\n';
  };
  // Makes ordinary cmdlet errors end the script instead of being printed and passed over.
  line("$ErrorActionPreference = 'Stop'");
  line("$ProgressPreference = 'SilentlyContinue'");
  // The captured bytes are later treated as UTF-8, so pwsh has to write them that way.
  line("[Console]::OutputEncoding = [Text.Encoding]::UTF8");
  // Must be taken before the app object is obtained. The ids that appear between this list and the
  // next count as started by this run.
  line("$before = @(Get-Process -Name '" + process + "' -ErrorAction SilentlyContinue | ForEach-Object Id)");
  line("$app = $null");
  // A running instance is preferred. If none can be had the error is swallowed and the next line
  // creates one.
  line("try { $app = [Runtime.InteropServices.Marshal]::GetActiveObject('" + prog_id + "') } catch { }");
  line("if (-not $app) { $app = New-Object -ComObject '" + prog_id + "' }");
  line("$new = @(Get-Process -Name '" + process +
       "' -ErrorAction SilentlyContinue | ForEach-Object Id | Where-Object { $before -notcontains $_ })");
  line("$started = $new.Count -gt 0");
  // Written before the agent's script begins, so that a run killed halfway still leaves the list
  // for end_started_processes.
  line("if ($started) { Set-Content -LiteralPath '" + pids + "' -Value ($new -join ',') }");
  line("try {");
  // The call operator gives the script its own scope. It can read $app, but plain assignments to
  // $app or $new inside it do not change the values the cleanup below uses.
  line("& {");
  line(script);
  line("}");
  // The cleanup also runs when the script throws, though not when pwsh is killed. That case is
  // handled from outside by end_started_processes.
  line("} finally {");
  line("$windowHwnd = 0");
  line("try { $windowHwnd = [long]$app.ActiveWindow.Hwnd } catch { }");
  line("if (-not $windowHwnd) { try { $windowHwnd = [long]$app.Hwnd } catch { } }");
  // A handle read as a negative 32-bit number is brought back to its unsigned value: -65536
  // becomes 4294901760.
  line("if ($windowHwnd -lt 0) { $windowHwnd += 4294967296 }");
  line("if ($windowHwnd) { try { [IO.File]::WriteAllText('" + window + "', [string]$windowHwnd) } catch { } }");
  // Only an instance this run started and that is still invisible is closed. One that was already
  // running, or that the script made visible, stays open.
  line("if ($started) {");
  line("$visible = $false; try { $visible = [bool]$app.Visible } catch { }");
  line("if (-not $visible) {");
  // Alerts are turned off first, because a question about unsaved work in an invisible app could
  // be answered by nobody.
  line("try { $app.DisplayAlerts = $false } catch { }");
  line("try { $app.Quit() } catch { }");
  // Gives Quit half a second to take effect before the remaining processes are ended by force.
  line("Start-Sleep -Milliseconds 500");
  line("foreach ($id in $new) { Stop-Process -Id $id -Force -ErrorAction SilentlyContinue }");
  line("}");
  line("}");
  line("[void][Runtime.InteropServices.Marshal]::FinalReleaseComObject($app)");
  line("}");
  return s;
}

std::string stop_message(const ScriptStop& stop, const std::string& name, uint64_t seconds) {
  const std::string secs = std::to_string(seconds);
  switch (stop.kind) {
    case ScriptStop::Kind::Cancelled:
      return "The request was cancelled; the script was stopped.";
    case ScriptStop::Kind::TimedOut:
      // The hung flag only chooses the wording: a busy app is told apart from one that responds
      // but whose call does not return.
      if (stop.hung)
        return name + " did not finish within " + secs +
               " s and is still busy with the call (it shows no dialog). Long work such as exporting or opening a "
               "large file needs a larger timeoutSeconds; the next request first checks that " +
               name + " answers again.";
      return name + " did not finish within " + secs +
             " s although it showed no dialog and kept responding, so the operation is blocked inside the application "
             "(for example, Office without a valid license cannot save) or needs a larger timeoutSeconds. Tell the "
             "user what you were doing when it stopped.";
    case ScriptStop::Kind::Dialog:
      return name + " is showing a dialog and waits for an answer: \u201c" + stop.text + "\u201d. Nothing was dismissed and " +
             name + " was left open. Tell the user; they can answer it in " + name +
             " (shown beside the terminal), then retry.";
  }
  return {};
}

void mark_app_unfinished(const std::string& app_id, bool unfinished) {
  std::lock_guard lock(unfinished_mutex);
  if (unfinished) unfinished_apps.insert(app_id);
  else unfinished_apps.erase(app_id);
}

bool app_unfinished(const std::string& app_id) {
  std::lock_guard lock(unfinished_mutex);
  return unfinished_apps.count(app_id) > 0;
}

std::variant<sorted_json, std::string> run_app_script(const App& app, std::string_view script, const fs::path& folder,
                                                      std::chrono::nanoseconds timeout, ScriptClock::time_point start) {
  // The shared pointer is declared before the guard, so the mutex is still there when the guard
  // releases it.
  auto run_lock = app_run_lock(app.id);
  std::lock_guard held(*run_lock);

  // The caller's start time makes waiting for the lock count against the limit: with a timeout of
  // 30 s and 12 s spent waiting, 18 s are left. A run whose time is already used up still gets one
  // second.
  auto elapsed = ScriptClock::now() - start;
  std::chrono::nanoseconds left = timeout > elapsed ? timeout - elapsed : std::chrono::nanoseconds(0);
  if (left <= 1s) left = 1s;

  // Looked up on every run: installing it later needs no restart.
  const char* path_env = std::getenv("PATH");
  auto pwsh = find_executable("pwsh", path_env ? path_env : "");
  if (!pwsh) return std::string(kNoPowerShell);

  // The run's files live in a folder only we can enter, so nobody can plant
  // links where the script writes its ".pids" and ".window".
  const char* tmp_env = std::getenv("TMPDIR");
  fs::path tmp = tmp_env && *tmp_env ? fs::path(tmp_env) : fs::path("/tmp");
  const std::string stem = "quillmere-app-" + uuid_v4();
  const fs::path dir = tmp / stem;
  if (auto made = platform::create_private_dir(dir); !made) {
    int err = made.error().errno_value;
    return err ? os_error_sentence(err) : made.error().message;
  }
  const fs::path ps1 = dir / (stem + ".ps1");
  const fs::path pids_path = dir / (stem + ".pids");
  const fs::path window_path = dir / (stem + ".window");
  // Each return after this point has to call this first, or the folder stays behind. Errors are
  // ignored, as a failed deletion should not replace the run's result.
  auto remove_files = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  {
    // The byte-order mark makes PowerShell read the file as UTF-8 whatever its default encoding
    // is.
    std::string bytes = "\xEF\xBB\xBF" + build_app_script(app, script, pids_path, window_path);
    // O_EXCL insists on creating the file, so nothing already there is opened or overwritten.
    int raw = ::open(ps1.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
      int err = errno;
      remove_files();
      return os_error_sentence(err);
    }
    UniqueFd fd(raw);
    if (auto written = platform::write_all(fd.get(), bytes); !written) {
      int err = written.error().errno_value;
      remove_files();
      return err ? os_error_sentence(err) : written.error().message;
    }
  }

  // -NonInteractive makes a prompt fail instead of waiting for an answer that cannot come, as
  // standard input is the null device.
  ProcessSpec spec{*pwsh,
                   {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", ps1.string()},
                   folder};
  const auto t0 = ScriptClock::now();
  auto child = spawn_process(spec, SpawnOptions{ChildInput::DevNull, ChildOutput::Pipe, false, ChildKeeper::Job});
  if (!child) {
    remove_files();
    return child.error().message;
  }
  // The job is what later ends the script's process group as a whole. If it cannot be set up, the
  // child is killed and reaped here rather than left running without it.
  auto job = isolate_cli_process(*child);
  if (!job) {
    (void)child->kill(std::chrono::milliseconds(0), SIGKILL);
    (void)child->wait();
    remove_files();
    return job.error().message;
  }
  StreamCapture out, err;
  // Both pipes are drained from the start and in parallel. Otherwise a script that fills one of
  // them would block and look like a timeout.
  out.start(std::move(child->stdout_fd()));
  err.start(std::move(child->stderr_fd()));

  // Has to be asked on this thread, since the watcher belongs to the thread serving the request.
  // Without one the cancellation check below stays false.
  RequestWatcher watcher = current_request_watcher();
  const auto t1 = ScriptClock::now();
  std::optional<ScriptStop> stop;
  std::optional<ExitStatus> exit;
  std::optional<std::string> failure;
  std::optional<std::string> dialog;
  ScriptClock::time_point dialog_since{};
  bool hung = false;
  std::optional<ScriptClock::time_point> last_inspection;
  while (true) {
    // Exit is checked before anything else, so a script that has just finished is reported as
    // finished even if the request was cancelled or its time ran out in the same round.
    auto waited = child->try_wait();
    if (!waited) {
      failure = waited.error().message;
      break;
    }
    if (*waited) {
      exit = **waited;
      break;
    }
    auto now = ScriptClock::now();
    bool inspected = false;
    DialogWatch seen;
    // The loop wakes about every 50 ms, but the app's windows are inspected at most once a second.
    // Between inspections the last dialog and hung state are kept.
    if (!last_inspection || now - *last_inspection >= 1s) {
      seen = watch_app_dialogs(app_process_ids(app.executable));
      last_inspection = now;
      inspected = true;
    }
    // Read again because the inspection itself may have taken time.
    now = ScriptClock::now();
    if (request_cancelled(watcher)) {
      stop = ScriptStop{ScriptStop::Kind::Cancelled};
    } else {
      if (inspected) {
        // A different text, or no dialog at all, restarts the clock. If dialog A appears at 3 s
        // and gives way to B at 5 s, the run is stopped at 9 s at the earliest.
        if (seen.dialog != dialog) {
          dialog = seen.dialog;
          dialog_since = now;
        }
        hung = seen.hung;
      }
      // A dialog must last four seconds, so one that closes by itself does no harm. It is tested
      // before the time limit because it gives the agent the more useful reason.
      if (dialog && now - dialog_since >= 4s) stop = ScriptStop{ScriptStop::Kind::Dialog, false, *dialog};
      else if (now - t1 >= left) stop = ScriptStop{ScriptStop::Kind::TimedOut, hung};
    }
    if (stop) {
      job->close();
      (void)child->kill(std::chrono::milliseconds(0), SIGKILL);
      (void)child->wait();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The readers finish at end of file, which comes only once no process holds the pipes' write
  // ends. Closing the job before the joins keeps a leftover child from blocking them. After a stop
  // this is the second close.
  job->close();
  out.join();
  err.join();

  // With a dialog open the app is left running so that the user can answer it. After a
  // cancellation or timeout, what the run started is ended.
  if (stop && stop->kind != ScriptStop::Kind::Dialog) end_started_processes(app, pids_path);
  // Must come before remove_files, which deletes the file.
  auto window = read_window_file(window_path);
  remove_files();
  if (failure) return *failure;

  // Any script that ended by itself clears the mark, even with a failing exit code. Only a stop
  // sets it.
  mark_app_unfinished(app.id, stop.has_value());
  // Drops the extra byte that showed the overflow. A character cut in half at the cap is then
  // repaired by the lossy conversion.
  auto part = [](const std::string& bytes) {
    return to_lossy_utf8(std::string_view(bytes).substr(0, std::min(bytes.size(), kScriptOutputCap)));
  };
  // The message names the limit the caller asked for, not the shorter time left after waiting for
  // the lock.
  uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  sorted_json result = {
      {"app", app.id},
      {"exitCode", exit ? sorted_json(static_cast<int32_t>(exit->code)) : sorted_json(nullptr)},
      {"timedOut", stop && stop->kind == ScriptStop::Kind::TimedOut},
      {"stopped", nullptr},
      {"message", nullptr},
      {"stdout", part(out.bytes)},
      {"stderr", part(err.bytes)},
      {"truncated", out.bytes.size() > kScriptOutputCap || err.bytes.size() > kScriptOutputCap},
      {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(ScriptClock::now() - t0).count()},
  };
  if (stop) {
    result["stopped"] = stop->kind == ScriptStop::Kind::Cancelled ? "cancelled"
                        : stop->kind == ScriptStop::Kind::TimedOut ? "timed-out"
                                                                    : "app-dialog";
    result["message"] = stop_message(*stop, app.name, seconds);
  }
  if (window && *window > 0) result["windowHwnd"] = std::to_string(*window);
  return result;
}

std::optional<std::pair<std::string, std::string>> run_app_script_checked(const App& app, const fs::path& folder,
                                                                          const AnnounceWindow& announce) {
  if (!app_unfinished(app.id)) return std::nullopt;
  // With no process of the app left, nothing can still be busy, so the mark is dropped without a
  // probe.
  if (app_process_ids(app.executable).empty()) {
    mark_app_unfinished(app.id, false);
    return std::nullopt;
  }
  // Reading a property makes the app answer a call. The probe takes the app's run lock itself, so
  // a caller already holding that lock would deadlock.
  auto probe = run_app_script(app, "$null = $app.Name", folder, 8s, ScriptClock::now());
  if (auto* error = std::get_if<std::string>(&probe)) return std::pair{*error, std::string("script-failed")};
  const sorted_json& outcome = std::get<sorted_json>(probe);
  // A clean finish needs no further step here, as run_app_script has already cleared the mark.
  if (outcome["stopped"].is_null() && outcome["exitCode"].is_number_integer() && outcome["exitCode"] == 0)
    return std::nullopt;
  // A probe that ended by itself with an error code has cleared the mark, so it is set again.
  mark_app_unfinished(app.id, true);
  std::optional<std::string> reason;
  if (outcome["stopped"] == "app-dialog") {
    reason = outcome["message"].is_string() ? outcome["message"].get<std::string>() : std::string();
  } else {
    // The probe may have ended before a dialog had lasted four seconds. Looking once more lets the
    // agent hear of the dialog instead of a plain "busy", and it also outranks a cancellation.
    auto seen = watch_app_dialogs(app_process_ids(app.executable));
    if (seen.dialog) reason = stop_message(ScriptStop{ScriptStop::Kind::Dialog, false, *seen.dialog}, app.name, 8);
  }
  if (reason) {
    std::optional<std::string> hwnd;
    if (auto it = outcome.find("windowHwnd"); it != outcome.end() && it->is_string()) hwnd = it->get<std::string>();
    announce(hwnd);
    return std::pair{*reason, std::string("app-dialog")};
  }
  if (outcome["stopped"] == "cancelled") return std::pair{std::string("The request was cancelled."), std::string("cancelled")};
  return std::pair{app.name + " is still busy with an earlier request that did not finish, so this one was not started. "
                              "Ask the user to finish or close it in " +
                       app.name + "; Quillmere never closes the user's applications.",
                   std::string("app-busy")};
}

}  // namespace qm::plugins
