#pragma once
// Which processes and windows belong to an app.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json_fwd.h"

namespace qm::plugins {

struct AppWindowInfo {
  std::string hwnd;  // the window id as signed decimal text
  std::string title;
};
fw::json app_window_json(const AppWindowInfo& info);

// Canonical paths compared byte for byte (case matters on this file system);
// false when either cannot be resolved.
bool same_executable(const std::string& a, const std::string& b);
// Our own user's processes of the app: those running its program, or its
// script under the script's interpreter, everything below the launches we
// made of it, and all their descendants (a launcher script's program among them).
std::vector<uint32_t> app_process_ids(const std::string& executable);
// Whether the process is one of any of these apps' (one look at the processes).
bool process_of_any_app(uint32_t pid, const std::vector<std::string>& executables);
// The process and its descendants, of our own user.
std::vector<uint32_t> process_with_descendants(uint32_t pid);
// Records that we started the program below the launch keeper `keeper`
// (spawn_process with ChildKeeper::Launch): all that runs below it is the app's.
void note_app_started(const std::string& executable, pid_t keeper);
// The largest visible ownerless titled window of those processes (ties go to
// the later one in stacking order, topmost first).
std::optional<AppWindowInfo> find_app_main_window(const std::string& executable);

// The visible, titled windows of those processes that have no owner or are
// docked, topmost first.
std::vector<uint64_t> find_process_windows(const std::vector<uint32_t>& pids);
// The top-level window of the handle (signed decimal text) when it belongs to
// the app: its process runs the app's program and it is one of its windows.
std::optional<AppWindowInfo> resolve_app_window(const std::string& executable, const std::string& handle);

struct DialogWatch {
  std::optional<std::string> dialog;  // what the modal dialog waiting for the user says
  bool hung = false;                  // a visible window of the app stopped answering pings
};
DialogWatch watch_app_dialogs(const std::vector<uint32_t>& pids);

// A dialog's description from its title, labels and buttons; nothing for a
// box whose one button only cancels (a progress box, not a question).
std::optional<std::string> describe_dialog(const std::string& title, const std::vector<std::string>& texts,
                                           const std::vector<std::string>& buttons);
// Signed 64-bit decimal: an optional sign and digits only.
std::optional<int64_t> parse_window_handle(std::string_view text);

}  // namespace qm::plugins
