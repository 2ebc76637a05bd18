/*
 * Keeps the registered scopes in step with the terminals the page reports, and ends permissions
 * when their scope ends. A sync reads the terminals, opens new project folders without the lock,
 * then calls replace_workspace under it, which stores the list and lets reconcile_scopes add and
 * remove scopes. Each registration has a fresh token, and grants, denials and pending requests
 * tied to an old token are removed. Tool calls look up a scope first and check again later that it
 * is still the registered one.
 */
#include "plugins/file_access/file_access_state.h"

#include "core/uuid.h"
#include "framework/json.h"
#include "plugins/gateway/plugin_gateway.h"
#include "terminal/pty_session.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// Both ids must be 1 to 128 bytes long. An empty root passes here; whether it is usable is decided
// when the folder is opened.
bool valid_terminal(const TerminalFileScope& t) {
  return !t.session_id.empty() && t.session_id.size() <= 128 && !t.project_id.empty() && t.project_id.size() <= 128 &&
         t.root_path.size() <= 32768;
}

bool live(FileAccess& access, const std::string& id) {
  if (access.env().session_live) return access.env().session_live(id);
  return terminal::lookup_session(id) != nullptr;
}

// The predicate gets a mutable entry, which grant_pending_file_consents needs to send a reply just
// before the entry is erased.
template <class Map, class Pred>
void erase_if_map(Map& map, Pred pred) {
  for (auto it = map.begin(); it != map.end();) {
    if (pred(*it)) it = map.erase(it);
    else ++it;
  }
}

Result<std::string> read_member(const fw::json& v, std::string_view name) {
  if (!v.is_string()) return fail("invalid type: expected a string for `" + std::string(name) + "`");
  return v.get<std::string>();
}

// Accepts an object or a three-element array in fixed order, such as ["s1", "p1", "/work"]. The
// object form is strict: an unknown key fails instead of being ignored.
Result<TerminalFileScope> read_terminal(const fw::json& v) {
  TerminalFileScope t;
  if (v.is_array()) {
    if (v.size() != 3)
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct TerminalFileScope with 3 elements");
    t.session_id = TRY(read_member(v[0], "sessionId"));
    t.project_id = TRY(read_member(v[1], "projectId"));
    t.root_path = TRY(read_member(v[2], "rootPath"));
    return t;
  }
  if (!v.is_object()) return fail("invalid type: expected struct TerminalFileScope");
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : v.items()) {
    int index = key == "sessionId" ? 0 : key == "projectId" ? 1 : key == "rootPath" ? 2 : -1;
    if (index < 0) return fail("unknown field `" + key + "`, expected one of `sessionId`, `projectId`, `rootPath`");
    if (seen[index]) return fail("duplicate field `" + key + "`");
    seen[index] = true;
    std::string text = TRY(read_member(value, key));
    (index == 0 ? t.session_id : index == 1 ? t.project_id : t.root_path) = std::move(text);
  }
  const char* names[3] = {"sessionId", "projectId", "rootPath"};
  // Reports the first missing field in the order of the names, so an object with only "projectId"
  // fails on `sessionId`.
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return fail(std::string("missing field `") + names[i] + "`");
  return t;
}

}  // namespace

FileAccess::FileAccess(FileAccessEnvironment env) : env_(std::move(env)) {}

FileAccess& process_file_access() {
  static auto* access = new FileAccess();
  return *access;
}

// One bad entry fails the whole list; no partial result is returned.
Result<std::vector<TerminalFileScope>> read_terminal_scopes(const fw::json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  std::vector<TerminalFileScope> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(TRY(read_terminal(v)));
  return out;
}

// Holds the lock only while finding terminals whose scope can stay, then opens the other roots
// without it. An empty result is harmless: reconcile_scopes opens any root it does not find here.
OpenedRoots open_new_roots(FileAccess& access, const std::vector<TerminalFileScope>& terminals) {
  std::set<std::string> kept;
  {
    auto lock = access.state().lock();
    if (!lock) return {};
    if (!(*lock)->enabled) return {};
    for (const auto& t : terminals) {
      auto it = (*lock)->scopes.find(t.session_id);
      if (it != (*lock)->scopes.end() && it->second->project_id == t.project_id && it->second->root_path == t.root_path)
        kept.insert(t.session_id);
    }
  }
  OpenedRoots out;
  for (const auto& t : terminals) {
    // Two new terminals with the same root cause one open, and their scopes share the handle.
    if (kept.count(t.session_id) || out.count(t.root_path)) continue;
    auto opened = open_project_root(t.root_path);
    if (opened) out.emplace(t.root_path, std::make_shared<const OpenedPath>(std::move(*opened)));
    else out.emplace(t.root_path, std::unexpected(opened.error()));
  }
  return out;
}

Status replace_workspace(FileAccess& access, FileAccessState& state, std::vector<TerminalFileScope> terminals,
                         std::vector<std::string> dirty_paths, const OpenedRoots& opened) {
  if (terminals.size() > kMaxWorkspaceEntries || dirty_paths.size() > kMaxWorkspaceEntries)
    return fail("Too many workspace entries.");
  // The views point into `terminals` and are used only before the list is moved. A repeated
  // session id is rejected because scopes are keyed by it.
  std::set<std::string_view> ids;
  for (const auto& t : terminals)
    if (!valid_terminal(t) || !ids.insert(t.session_id).second) return fail("Invalid terminal file scope.");
  state.terminals = std::move(terminals);
  state.dirty_paths = std::move(dirty_paths);
  if (reconcile_scopes(access, state, opened)) catalog_revision.fetch_add(1);
  return {};
}

// Drops scopes that no longer match, registers missing ones, then clears whatever depended on
// dropped tokens. The order matters: the later clean-up compares against the finished scope table.
bool reconcile_scopes(FileAccess& access, FileAccessState& state, const OpenedRoots& opened) {
  std::set<std::string> before;
  for (const auto& [id, _] : state.scopes) before.insert(id);

  if (!state.enabled || state.terminals.empty()) {
    state.scopes.clear();
  } else {
    // A scope stays only if session, project and root are all unchanged, which keeps its token and
    // so its grants. If s1 moves from /a to /b, its scope is dropped and registered anew below
    // with another token.
    erase_if_map(state.scopes, [&](const auto& entry) {
      const ScopeRef& s = entry.second;
      for (const auto& t : state.terminals)
        if (t.session_id == s->session_id && t.project_id == s->project_id && t.root_path == s->root_path)
          return false;
      return true;
    });
  }
  if (state.enabled) {
    for (const auto& t : state.terminals) {
      if (state.scopes.count(t.session_id)) continue;
      std::shared_ptr<const OpenedPath> root;
      if (auto it = opened.find(t.root_path); it != opened.end()) {
        // A root that cannot be opened leaves its terminal without a scope. Being absent from the
        // table, it is tried again at the next reconcile.
        if (!it->second) continue;
        root = *it->second;
      } else {
        auto fresh = open_project_root(t.root_path);
        if (!fresh) continue;
        root = std::make_shared<const OpenedPath>(std::move(*fresh));
      }
      auto scope = std::make_shared<RegisteredScope>(
          RegisteredScope{t.session_id, t.project_id, t.root_path, uuid_v4(), std::move(root)});
      state.scopes.emplace(t.session_id, std::move(scope));
    }
  }

  // Everything keyed by a token ends with that token's registration.
  std::erase_if(state.path_grants, [&](const PathGrant& g) {
    auto it = state.scopes.find(g.session_id);
    return it == state.scopes.end() || it->second->token != g.token;
  });
  auto now = access.env().now();
  auto lifetime = access.env().pending_lifetime;
  // Erasing a pending entry destroys its sender, which wakes the waiting tool call with a refusal.
  // The scope is compared by pointer, so a new registration for the same session does not keep an
  // old request alive.
  erase_if_map(state.pending_path_requests, [&](const auto& entry) {
    const PendingPathRequest& r = entry.second;
    if (now - r.created_at >= lifetime) return true;
    auto it = state.scopes.find(r.scope->session_id);
    return it == state.scopes.end() || it->second != r.scope;
  });
  std::set<std::string> tokens;
  for (const auto& [_, s] : state.scopes) tokens.insert(s->token);
  // App grants and files_always carry no token, so they outlive the registrations.
  std::erase_if(state.session_grants, [&](const std::string& key) { return !key_scope_is_live(tokens, key); });
  erase_if_map(state.recent_denials, [&](const auto& entry) { return !key_scope_is_live(tokens, entry.first); });
  erase_if_map(state.pending_consents, [&](const auto& entry) {
    return !tokens.count(entry.second.token) || now - entry.second.created_at >= lifetime;
  });

  // With equal sizes, one id that was not there before proves a change: {a, b} to {a, c} returns
  // true at c. A session registered again under the same id does not count.
  if (state.scopes.size() != before.size()) return true;
  for (const auto& [id, _] : state.scopes)
    if (!before.count(id)) return true;
  return false;
}

// Scopes are cleared on either change, so switching off and on again gives every terminal a new
// token. The revision rises even if no scope was registered, because the switch itself changed.
void set_file_access_enabled(FileAccess& access, FileAccessState& state, bool enabled) {
  if (state.enabled == enabled) return;
  state.enabled = enabled;
  state.scopes.clear();
  clear_path_permissions(state);
  clear_file_access_tables(state);
  (void)reconcile_scopes(access, state);
  catalog_revision.fetch_add(1);
}

// Null stands for every reason to refuse: no terminal, a client not allowed, a dead session,
// access switched off or no scope.
ScopeRef lookup_terminal_file_scope(FileAccess& access, const std::optional<std::string>& terminal,
                                    bool client_allowed) {
  if (!terminal || !client_allowed) return nullptr;
  if (!live(access, *terminal)) return nullptr;
  auto lock = access.state().lock();
  if (!lock) return nullptr;
  if (!(*lock)->enabled) return nullptr;
  auto it = (*lock)->scopes.find(*terminal);
  return it == (*lock)->scopes.end() ? nullptr : it->second;
}

bool is_registered_scope(const FileAccessState& state, const ScopeRef& scope) {
  if (!state.enabled || !scope) return false;
  auto it = state.scopes.find(scope->session_id);
  // Compares pointers, not fields: a call still holding the scope from before a new registration
  // fails, even if the session id is the same.
  return it != state.scopes.end() && it->second == scope;
}

// For "t1|app:notes" the token looked up is "t1"; a key without a bar is looked up whole.
bool key_scope_is_live(const std::set<std::string>& tokens, std::string_view key) {
  size_t bar = key.find('|');
  return tokens.count(std::string(bar == std::string_view::npos ? key : key.substr(0, bar))) > 0;
}

FileStatus ensure_scope_active(FileAccess& access, const ScopeRef& scope) {
  auto lock = access.state().lock();
  if (!lock) return file_access_error("file-unavailable", std::string(kPoisonedLock));
  if (is_registered_scope(**lock, scope) && live(access, scope->session_id)) return {};
  return file_access_error("scope-revoked", "The source terminal or file permission was revoked.");
}

// Meant for the end of a tool call: if the scope was revoked while the work ran, the finished
// value is discarded and the error returned in its place.
FileResult<sorted_json> keep_if_scope_active(FileAccess& access, const ScopeRef& scope, sorted_json value) {
  auto active = ensure_scope_active(access, scope);
  if (!active) return std::unexpected(active.error());
  return value;
}

void clear_file_access_tables(FileAccessState& state) {
  state.session_grants.clear();
  state.recent_denials.clear();
  // Waiting calls are not sent an answer; losing their sender ends the wait, and they report a
  // refusal.
  state.pending_consents.clear();
}

// Sets the lasting grant and releases the calls already waiting for it. Requests for apps stay
// pending, since this grant does not cover them.
void grant_pending_file_consents(FileAccessState& state) {
  state.files_always = true;
  erase_if_map(state.pending_consents, [](auto& entry) {
    if (entry.second.subject != "files") return false;
    entry.second.reply.send(true);
    return true;
  });
}

void clear_path_permissions(FileAccessState& state) {
  state.pending_path_requests.clear();
  state.path_grants.clear();
}

}  // namespace qm::plugins
