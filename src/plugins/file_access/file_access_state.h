#pragma once
// The process-wide file-access state: the terminals the page last reported,
// the scope registered for each (its project folder opened and held), the
// switch, and the consent and path-permission tables keyed by scope token.
//
// Lock order: the file-access lock is taken before the terminal registry's
// (session lookups may run under it) and before the plug-in settings lock;
// never the reverse, and nobody waits for the user while holding it. Project
// folders are opened before the lock is taken where that can be arranged (a
// sync opens its new roots first), so a slow disk does not stall every tool
// call.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "framework/json_fwd.h"
#include "plugins/file_access/agent_paths.h"
#include "plugins/file_access/answer_channel.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

using Clock = std::chrono::steady_clock;

// One terminal as the page reports it.
struct TerminalFileScope {
  std::string session_id;
  std::string project_id;
  std::string root_path;
  bool operator==(const TerminalFileScope&) const = default;
};

// The scope registered for one terminal: made once, never changed, shared by
// the state and every tool call using it.
struct RegisteredScope {
  std::string session_id;
  std::string project_id;
  std::string root_path;  // exactly as the page sent it
  std::string token;      // a fresh UUID per registration
  std::shared_ptr<const OpenedPath> root;
};

struct PathGrant {
  std::string token;
  std::string session_id;
  std::string path;
  std::shared_ptr<const OpenedPath> opened;  // the granted folder, held open
  bool folder = false;
};

struct PendingPathRequest {
  AnswerChannel<std::optional<PathGrant>>::Sender reply;
  std::string path;
  Clock::time_point created_at;
  ScopeRef scope;
  bool directory = false;
};

struct PendingConsent {
  AnswerChannel<bool>::Sender reply;
  std::string token;
  std::string subject;
  std::string project_id;
  Clock::time_point created_at;
  bool seen = false;
};

struct FileAccessState {
  std::vector<TerminalFileScope> terminals;
  std::vector<std::string> dirty_paths;
  std::map<std::string, ScopeRef> scopes;
  std::vector<PathGrant> path_grants;
  std::map<std::string, PendingPathRequest> pending_path_requests;
  std::set<std::pair<std::string, std::string>> app_grants;  // (app, project id)
  std::set<std::string> session_grants;                      // "<token>|<subject>"
  std::map<std::string, Clock::time_point> recent_denials;
  std::map<std::string, PendingConsent> pending_consents;
  bool files_always = false;
  bool enabled = false;
};

// What the state looks at outside itself; tests give their own clock,
// session registry and (short) waits.
struct FileAccessEnvironment {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<bool(const std::string& session_id)> session_live;  // default: the terminal registry
  std::chrono::milliseconds seen_wait{5000};     // a consent prompt must be marked seen within this
  std::chrono::milliseconds answer_wait{60000};  // the whole wait for an answer
  std::chrono::seconds denial_memory{30};
  std::chrono::seconds pending_lifetime{60};
};

class FileAccess {
 public:
  explicit FileAccess(FileAccessEnvironment env = {});
  Guarded<FileAccessState>& state() { return state_; }
  const FileAccessEnvironment& env() const { return env_; }

 private:
  FileAccessEnvironment env_;
  Guarded<FileAccessState> state_;
};

// The process's file access, created on first use.
FileAccess& process_file_access();

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr size_t kMaxWorkspaceEntries = 4096;

// Project folders opened ahead of the lock, by rootPath.
using OpenedRoots = std::map<std::string, FileResult<std::shared_ptr<const OpenedPath>>>;
// Opens the roots of the terminals that would need a new scope.
OpenedRoots open_new_roots(FileAccess& access, const std::vector<TerminalFileScope>& terminals);

// The caller holds the lock. On error nothing has changed.
Status replace_workspace(FileAccess& access, FileAccessState& state, std::vector<TerminalFileScope> terminals,
                         std::vector<std::string> dirty_paths, const OpenedRoots& opened = {});
// True when the set of registered session ids changed.
bool reconcile_scopes(FileAccess& access, FileAccessState& state, const OpenedRoots& opened = {});
void set_file_access_enabled(FileAccess& access, FileAccessState& state, bool enabled);
ScopeRef lookup_terminal_file_scope(FileAccess& access, const std::optional<std::string>& terminal,
                                    bool client_allowed);
bool is_registered_scope(const FileAccessState& state, const ScopeRef& scope);
bool key_scope_is_live(const std::set<std::string>& tokens, std::string_view key);
FileStatus ensure_scope_active(FileAccess& access, const ScopeRef& scope);
FileResult<fw::sorted_json> keep_if_scope_active(FileAccess& access, const ScopeRef& scope, fw::sorted_json value);

// Consent tables (lock held).
void clear_file_access_tables(FileAccessState& state);
void grant_pending_file_consents(FileAccessState& state);
// Path permissions (lock held).
void clear_path_permissions(FileAccessState& state);

// Reads `terminals` of the sync command: objects with exactly sessionId,
// projectId and rootPath (each a string, once), or arrays of three strings.
Result<std::vector<TerminalFileScope>> read_terminal_scopes(const fw::json& value);

}  // namespace qm::plugins
