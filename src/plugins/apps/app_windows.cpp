/*
 * Works out which processes and windows belong to an app, and what a dialog of theirs is asking. A
 * process counts when it was started under one of our launch keepers, runs the app's program or
 * script, or descends from such a process. The window functions match X11 client windows against
 * those process ids, and watch_app_dialogs adds modal state and accessibility texts to report a
 * waiting dialog. Two tables outlive a call, each under its own mutex: the launches noted by
 * note_app_started and the last words read from each dialog.
 */
#include "plugins/apps/app_windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/text.h"
#include "framework/json.h"
#include "core/unicode_text.h"
#include "platform/atspi_texts.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "platform/x11_dialogs.h"
#include "platform/x11_windows.h"
#include "plugins/apps/docking.h"

namespace qm::plugins {
namespace fs = std::filesystem;

fw::json app_window_json(const AppWindowInfo& info) { return {{"hwnd", info.hwnd}, {"title", info.title}}; }

// Links are resolved first, so two names of one file are equal; a path that cannot be resolved
// equals nothing, not even itself.
bool same_executable(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca.string() == cb.string();
}

namespace {

// The launch keepers of the programs we started, by the canonical program:
// every orphan of a launch comes back to its keeper, so all below it is the
// app's. A launch is dropped once its keeper has ended (it does when nothing
// is left below it).
struct StartedLaunch {
  std::string program;
  // Holds the start ticks beside the pid, so a later process that is given the same pid is not
  // taken for the keeper.
  ProcessIdentity keeper;
};
std::mutex started_mutex;
std::vector<StartedLaunch> started_launches;

// How the kernel runs a script: its "#!" line.
struct Interpreter {
  std::string program;  // canonical
  std::optional<std::string> argument;
};

// The interpreter of a script file, or none for a binary (or an unreadable file).
std::optional<Interpreter> script_interpreter(const fs::path& script) {
  std::string head;
  {
    std::ifstream in(script, std::ios::binary);
    if (!in) return std::nullopt;
    std::getline(in, head);
  }
  if (!head.starts_with("#!")) return std::nullopt;
  std::string_view rest = std::string_view(head).substr(2);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  rest = trim_ascii(rest, " \t\r");
  size_t end = 0;
  while (end < rest.size() && !blank(rest[end])) ++end;
  Interpreter out;
  std::string program(rest.substr(0, end));
  rest = trim_ascii_start(rest.substr(end), " \t\r");
  // All that follows the program is one argument, as the kernel passes it: "#!/usr/bin/perl -w -T"
  // gives "-w -T".
  if (!rest.empty()) out.argument = std::string(rest);
  // "env NAME" runs NAME from the search path, as we would find it.
  if (fs::path(program).filename() == "env" && out.argument && !out.argument->starts_with("-") &&
      out.argument->find(' ') == std::string::npos) {
    const char* path_env = std::getenv("PATH");
    auto found = find_executable(*out.argument, path_env ? path_env : "");
    if (!found) return std::nullopt;
    program = *found;
    // env replaces itself with NAME followed by the script's path, so the name must not be
    // expected as an argument in the process's command line.
    out.argument.reset();
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  out.program = canonical.string();
  return out;
}

// The script a process interprets, as the kernel started it: the interpreter
// runs with the "#!" argument (if any) and then the script's path.
bool interprets(const ProcessEntry& p, const Interpreter& interpreter, const std::string& script) {
  if (p.exe != interpreter.program || p.cmdline.size() < 2) return false;
  // Word 0 is the interpreter itself. For "#!/bin/sh -e" the words are sh, -e and the script, so
  // the path is at 2; without an argument it is at 1.
  size_t at = 1;
  if (interpreter.argument && p.cmdline[1] == *interpreter.argument) ++at;
  if (at >= p.cmdline.size() || p.cmdline[at].empty()) return false;
  fs::path word = p.cmdline[at];
  // A relative path is meant from the directory of that process, not ours; if it cannot be read,
  // the process does not match.
  if (word.is_relative()) {
    auto cwd = read_proc_cwd(p.stat.pid);
    if (!cwd) return false;
    word = fs::path(*cwd) / word;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(word, ec);
  return !ec && canonical.string() == script;
}

// Our own user's live processes.
std::vector<ProcessEntry> own_processes() {
  std::vector<ProcessEntry> out;
  uid_t me = ::getuid();
  for (auto& p : snapshot_processes()) {
    if (p.stat.ended()) continue;
    // Only our own processes: as root we could read anyone's executable link.
    auto owner = read_proc_owner(p.stat.pid);
    if (!owner || *owner != me) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Collects the members in two steps, direct matches and then descendants, and returns them in
// snapshot order. The snapshot is passed in so that several apps can be tested against the same
// one.
std::vector<uint32_t> app_pids_in(const std::vector<ProcessEntry>& procs, const std::string& executable) {
  std::vector<uint32_t> out;
  if (fs::path(executable).filename().empty()) return out;
  std::error_code ec;
  const std::string target = fs::canonical(executable, ec).string();
  if (ec) return out;
  const auto interpreter = script_interpreter(target);
  std::set<pid_t> keepers;
  {
    std::lock_guard lock(started_mutex);
    // Drops launches of every app, not only the one asked for, once their keeper is absent from
    // the snapshot, so the list does not grow with ended programs.
    std::erase_if(started_launches, [&](const StartedLaunch& started) {
      return std::none_of(procs.begin(), procs.end(), [&](const auto& p) {
        return p.stat.pid == started.keeper.pid && p.stat.start_ticks == started.keeper.start_ticks;
      });
    });
    for (const auto& started : started_launches)
      if (started.program == target) keepers.insert(started.keeper.pid);
  }
  std::set<pid_t> members;
  for (const auto& p : procs) {
    // Being a keeper does not make a process a member; only its children count.
    bool launched = keepers.count(p.stat.ppid) > 0;
    if (launched || p.exe == target || (interpreter && interprets(p, *interpreter, target))) members.insert(p.stat.pid);
  }
  // Their descendants: what the app's processes start is the app's too.
  for (bool grew = !members.empty(); grew;) {
    // Repeated because a child may be listed before its parent. With C, B, A in the snapshot and A
    // starting B starting C, the first pass adds B, the second C, and the third adds nothing and
    // ends the loop.
    grew = false;
    for (const auto& p : procs)
      if (!members.count(p.stat.pid) && members.count(p.stat.ppid)) grew = members.insert(p.stat.pid).second || grew;
  }
  for (const auto& p : procs)
    if (members.count(p.stat.pid)) out.push_back(static_cast<uint32_t>(p.stat.pid));
  return out;
}

}  // namespace

void note_app_started(const std::string& executable, pid_t keeper) {
  std::error_code ec;
  fs::path target = fs::canonical(executable, ec);
  // The identity has to be read while the keeper is alive; if it has ended or the program cannot
  // be resolved, nothing is recorded.
  auto identity = process_identity(keeper);
  if (ec || !identity) return;
  std::lock_guard lock(started_mutex);
  started_launches.push_back({target.string(), *identity});
}

std::vector<uint32_t> app_process_ids(const std::string& executable) {
  return app_pids_in(own_processes(), executable);
}

// The result is drawn from our own live processes, so a pid that has ended or belongs to another
// user is itself left out, though processes of ours that name it as their parent are still
// returned.
std::vector<uint32_t> process_with_descendants(uint32_t pid) {
  auto procs = own_processes();
  std::set<pid_t> members{static_cast<pid_t>(pid)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs)
      if (!members.count(p.stat.pid) && members.count(p.stat.ppid)) grew = members.insert(p.stat.pid).second || grew;
  }
  std::vector<uint32_t> out;
  for (const auto& p : procs)
    if (members.count(p.stat.pid)) out.push_back(static_cast<uint32_t>(p.stat.pid));
  return out;
}

bool process_of_any_app(uint32_t pid, const std::vector<std::string>& executables) {
  // One snapshot serves all the executables, which spares a walk over the processes for each.
  auto procs = own_processes();
  for (const auto& executable : executables) {
    auto pids = app_pids_in(procs, executable);
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
  }
  return false;
}

namespace {

// Docked windows keep an owner of ours and still count as the app's.
bool window_is_docked(uint64_t window) { return is_docked_window(static_cast<WindowHandle>(window)); }

bool pid_listed(const std::vector<uint32_t>& pids, const std::optional<uint32_t>& pid) {
  return pid && std::find(pids.begin(), pids.end(), *pid) != pids.end();
}

// The windows of visible_windows_of_pids, with their facts.
std::vector<platform::XWindowFacts> process_windows(const std::vector<uint32_t>& pids) {
  std::vector<platform::XWindowFacts> out;
  if (pids.empty()) return out;
  for (auto& w : platform::x11_client_windows()) {
    if (!w.visible || w.title.empty() || !pid_listed(pids, w.pid)) continue;
    if (w.owner && !window_is_docked(w.id)) continue;
    out.push_back(std::move(w));
  }
  return out;
}

// The last words read for each dialog (by window and title), so that one slow
// answer of the accessibility bus does not make a waiting dialog look new.
std::mutex dialog_words_mutex;
std::map<uint64_t, std::pair<std::string, platform::DialogWords>> dialog_words_seen;

// The window must have a pid, which is read unchecked; watch_app_dialogs passes only windows whose
// pid is listed. The list has to hold all client windows, not just one app's, since remembered
// words of a window missing from it are dropped.
platform::DialogWords dialog_words(const platform::XWindowFacts& w, const std::vector<platform::XWindowFacts>& all) {
  // Asked before the lock is taken, so a slow accessibility bus does not hold up other threads at
  // the table.
  auto read = platform::atspi_dialog_words(*w.pid, w.title);
  std::lock_guard lock(dialog_words_mutex);
  std::erase_if(dialog_words_seen, [&](const auto& entry) {
    return std::none_of(all.begin(), all.end(), [&](const auto& other) { return other.id == entry.first; });
  });
  if (read) {
    dialog_words_seen[w.id] = {w.title, *read};
    return std::move(*read);
  }
  // The title must match as well, so words remembered for an earlier dialog in the same window are
  // not reported for a new one.
  if (auto it = dialog_words_seen.find(w.id); it != dialog_words_seen.end() && it->second.first == w.title)
    return it->second.second;
  return {};
}

std::string handle_text(uint64_t window) { return std::to_string(static_cast<int64_t>(window)); }

}  // namespace

std::vector<uint64_t> find_process_windows(const std::vector<uint32_t>& pids) {
  std::vector<uint64_t> out;
  for (const auto& w : process_windows(pids)) out.push_back(w.id);
  return out;
}

std::optional<AppWindowInfo> find_app_main_window(const std::string& executable) {
  std::optional<platform::XWindowFacts> best;
  // The largest area wins: 800 by 600 (480000) beats 1000 by 400 (400000). On a tie the later
  // window in the list is taken.
  for (auto& w : process_windows(app_process_ids(executable)))
    if (!best || w.width * w.height >= best->width * best->height) best = std::move(w);
  if (!best) return std::nullopt;
  return AppWindowInfo{handle_text(best->id), best->title};
}

std::optional<int64_t> parse_window_handle(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Accumulated negatively so that the most negative value still fits.
  int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    // The division rounds toward zero, which makes this the exact limit. At -922337203685477580 a
    // digit 8 passes and gives the lowest value, while for 9 the bound is -922337203685477579 and
    // the text is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<AppWindowInfo> resolve_app_window(const std::string& executable, const std::string& handle) {
  auto value = parse_window_handle(handle);
  if (!value || *value <= 0) return std::nullopt;
  // The handle may name an inner window, so it is the top-level window around it that is checked
  // and returned.
  auto root = platform::x11_top_level_of(static_cast<uint64_t>(*value));
  if (!root) return std::nullopt;
  std::optional<platform::XWindowFacts> facts;
  for (auto& w : platform::x11_client_windows())
    if (w.id == *root) facts = std::move(w);
  if (!facts || !facts->pid) return std::nullopt;
  auto pids = app_process_ids(executable);
  if (std::find(pids.begin(), pids.end(), *facts->pid) == pids.end()) return std::nullopt;
  // A docked window is accepted even when hidden or untitled; any other must pass the filter that
  // find_process_windows applies.
  if (!window_is_docked(*root)) {
    auto windows = find_process_windows({*facts->pid});
    if (std::find(windows.begin(), windows.end(), *root) == windows.end()) return std::nullopt;
  }
  return AppWindowInfo{handle_text(*root), facts->title};
}

std::optional<std::string> describe_dialog(const std::string& title, const std::vector<std::string>& texts,
                                           const std::vector<std::string>& buttons) {
  // A lone button that stops or cancels marks a progress window, which asks nothing, so there is
  // no description. "Cancel" beside "OK" is a question and goes on.
  if (buttons.size() == 1) {
    std::string lower = buttons[0];
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* cancel : {"stop", "cancel", "annuler", "annulla", "cancelar", "abbrechen"})
      if (lower == cancel) return std::nullopt;
  }
  // Title "Save", text "Keep changes?" and buttons Yes and No give "Save: Keep changes? [Yes]
  // [No]". Empty parts add no colon, and the loop below turns line breaks and runs of blanks into
  // single spaces.
  std::string joined;
  auto add_text = [&](std::string_view text) {
    if (text.empty()) return;
    if (!joined.empty()) joined += ": ";
    joined += text;
  };
  add_text(trim_unicode_white_space(title));
  for (const auto& t : texts) add_text(t);
  for (const auto& b : buttons) joined += " [" + b + "]";
  std::string out;
  for (auto word : split_unicode_white_space(joined)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  size_t chars = 0, pos = 0;
  while (pos < out.size() && chars < 400) {
    pos += decode_utf8_at(out, pos).length;
    ++chars;
  }
  if (pos < out.size()) out = out.substr(0, pos) + "\u2026";
  if (out.empty()) return "(untitled dialog)";
  return out;
}

DialogWatch watch_app_dialogs(const std::vector<uint32_t>& pids) {
  DialogWatch watch;
  if (pids.empty()) return watch;
  auto all = platform::x11_client_windows();
  std::vector<platform::XWindowId> ids;
  for (const auto& w : all) ids.push_back(w.id);
  // The facts are used by the same index as the windows, so neither list may be filtered or
  // reordered afterwards.
  auto facts = platform::x11_dialog_facts(ids);
  // A modal transient blocks (disables) the window it names.
  auto disabled = [&](platform::XWindowId id) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].visible && facts[i].modal && all[i].owner == id) return true;
    return false;
  };
  std::vector<size_t> kept;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].visible && pid_listed(pids, all[i].pid)) kept.push_back(i);
  for (size_t i : kept) {
    // The first dialog with a description wins; a progress window yields none, so the search goes
    // on past it.
    if (watch.dialog) break;
    const auto& w = all[i];
    // A window under a modal one cannot be answered yet; the one on top of it is what waits for
    // the user.
    if (disabled(w.id)) continue;
    if (w.owner) {
      // An owned window counts only while its owner, also of these processes, is blocked by a
      // modal window; this leaves out tool palettes and the like.
      bool owner_blocked = false;
      for (size_t j = 0; j < all.size(); ++j)
        if (all[j].id == *w.owner && pid_listed(pids, all[j].pid) && disabled(all[j].id)) owner_blocked = true;
      if (!owner_blocked) continue;
    } else {
      // Without an owner, a window must have the dialog type and be the only unblocked ownerless
      // one kept, as with a message shown before any main window opens.
      if (!facts[i].dialog_type) continue;
      bool other_open = false;
      for (size_t j : kept)
        if (j != i && !all[j].owner && !disabled(all[j].id)) other_open = true;
      if (other_open) continue;
    }
    platform::DialogWords words = dialog_words(w, all);
    watch.dialog = describe_dialog(w.title, words.texts, words.buttons);
  }
  // Checked for every kept window, whether or not a dialog was found; one that hangs is enough.
  for (size_t i : kept)
    if (platform::x11_window_hung(all[i].id)) watch.hung = true;
  return watch;
}

}  // namespace qm::plugins
