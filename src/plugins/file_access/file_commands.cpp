/*
 * Carries out the page's file-access requests and hands the gateway the functions it needs from
 * this area. A command first checks that the main window called it, then changes the plug-in
 * settings, the process-wide FileAccess state, or both. Changes to the state are made under its
 * lock, while slow work such as opening roots, saving settings or installing the bridge happens
 * outside it. At start-up a background thread loads the saved choices into the same state.
 */
#include "plugins/file_access/file_commands.h"

#include <thread>

#include "common/events/emit.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/args.h"
#include "framework/json.h"
#include "plugins/file_access/approvals.h"
#include "plugins/file_access/document_requests.h"
#include "plugins/file_access/file_tools.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

constexpr std::string_view kMainOnly = "Only the main app window can manage file access.";

}  // namespace

// The spelling must match exactly, so "Always" is refused. A value that fw::read_text cannot read
// keeps that function's own error.
Result<ConsentDecision> read_consent_decision(const fw::json& v) {
  auto text = fw::read_text(v);
  if (!text) return fail(text.error());
  const std::string& word = *text;
  if (word == "always") return ConsentDecision::Always;
  if (word == "session") return ConsentDecision::Session;
  if (word == "deny") return ConsentDecision::Deny;
  return fail("unknown variant `" + word + "`, expected one of `always`, `session`, `deny`");
}

Result<PathDecision> read_path_decision(const fw::json& v) {
  auto text = fw::read_text(v);
  if (!text) return fail(text.error());
  const std::string& word = *text;
  if (word == "deny") return PathDecision::Deny;
  if (word == "file") return PathDecision::File;
  if (word == "folder") return PathDecision::Folder;
  return fail("unknown variant `" + word + "`, expected one of `deny`, `file`, `folder`");
}

// The opened roots belong to this same terminal list, so open_new_roots has to run before the list
// is moved into replace_workspace.
Result<fw::json> sync_workspace(fw::CommandContext& ctx, std::vector<TerminalFileScope> terminals,
                                const std::vector<std::string>& dirty_paths) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  FileAccess& access = process_file_access();
  // New roots are opened before the lock: a slow disk must not stall tool calls.
  OpenedRoots opened = open_new_roots(access, terminals);
  auto lock = access.state().lock();
  if (!lock) return fail(std::string(kPoisonedLock));
  TRY_STATUS(replace_workspace(access, **lock, std::move(terminals), dirty_paths, opened));
  return nullptr;
}

// An id that is not pending is not an error: the request may have been settled before the page's
// call arrived, so nothing changes and the call still succeeds.
Result<fw::json> mark_request_seen(fw::CommandContext& ctx, const std::string& request_id) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  auto lock = process_file_access().state().lock();
  if (!lock) return fail(std::string(kPoisonedLock));
  if (auto it = (*lock)->pending_consents.find(request_id); it != (*lock)->pending_consents.end())
    it->second.seen = true;
  return nullptr;
}

// Works in two stages. The answer is recorded under the lock; then, for Always alone, the choice
// is saved to the settings. The first lock scope must close before the second stage, which takes
// the lock again. Session and Deny write nothing to the settings here.
Result<fw::json> reply_to_consent(const PluginsPage& page, fw::CommandContext& ctx, const std::string& request_id,
                                  ConsentDecision decision) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  auto dir = TRY(plugin_data_dir());
  FileAccess& access = process_file_access();
  AnsweredConsent answered;
  {
    auto lock = access.state().lock();
    if (!lock) return fail(std::string(kPoisonedLock));
    answered = TRY(answer_consent_request(access, **lock, request_id, decision));
  }
  if (decision == ConsentDecision::Always) {
    bool app = answered.subject.starts_with("app:");
    if (app) {
      // The prefix "app:" is four characters long, so the subject "app:writer" gives the id
      // "writer". With the project id it forms the key used both in the settings and in
      // app_grants.
      auto key = app_grant_key(answered.subject.substr(4), answered.project_id);
      if (auto saved = set_app_grant(dir, {key.first, key.second}, true); !saved) {
        // Takes the grant out of memory when it could not be saved, so no permission stays in
        // force that the settings do not record.
        if (auto lock = access.state().lock()) (*lock)->app_grants.erase(key);
        return fail(saved.error().message);
      }
    } else {
      TRY_STATUS(set_plugin_file_access_mode(dir, "always"));
      auto lock = access.state().lock();
      if (!lock) return fail(std::string(kPoisonedLock));
      // Once the mode is "always", other file requests still waiting need no separate answer, so
      // they are granted here too.
      grant_pending_file_consents(**lock);
    }
    (void)events::emit_safe_to_main(
        ctx.app, "plugin-file-consent-granted",
        {{"subject", answered.subject}, {"projectId", app ? fw::json(answered.project_id) : fw::json(nullptr)}});
  }
  return page.state(dir, std::nullopt);
}

// Unlike an Always consent, the decision goes to the shared state alone; nothing is written to the
// settings here.
Result<fw::json> reply_to_path_permission(fw::CommandContext& ctx, const std::string& request_id,
                                          PathDecision decision) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  FileAccess& access = process_file_access();
  auto lock = access.state().lock();
  if (!lock) return fail(std::string(kPoisonedLock));
  TRY_STATUS(answer_path_permission(access, **lock, request_id, decision));
  return nullptr;
}

// The agent check and the bridge installation come before the mode is saved, so a refusal or a
// failed installation leaves the stored mode and the state as they were. Switching to "off" needs
// neither step.
Result<fw::json> set_files_access(const PluginsPage& page, fw::CommandContext& ctx, const std::string& mode) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  if (mode != "always" && mode != "ask" && mode != "off") return fail("Unknown file access mode.");
  auto dir = TRY(plugin_data_dir());
  bool on = mode != "off";
  if (on) {
    if (!load_agents_connected(dir)) return fail("Connect agents before enabling file access.");
    TRY_STATUS(install_mcp_bridge(ctx.app, dir));
  }
  TRY_STATUS(set_plugin_file_access_mode(dir, mode));
  FileAccess& access = process_file_access();
  {
    auto lock = access.state().lock();
    if (!lock) return fail(std::string(kPoisonedLock));
    FileAccessState& state = **lock;
    set_file_access_enabled(access, state, on);
    if (mode == "always") {
      grant_pending_file_consents(state);
    } else {
      state.files_always = false;
      // Leaving "always" also drops the session consents for files, recognised by their ending: a
      // key "s1|files" goes, a key "s1|other" stays. Otherwise an earlier consent would outlive
      // the change of mode.
      std::erase_if(state.session_grants, [](const std::string& key) { return key.ends_with("|files"); });
    }
  }
  if (mode == "always") (void)events::emit_safe_to_main(ctx.app, "plugin-file-consent-granted", "files");
  if (auto error = events::emit_safe_to_main(ctx.app, "plugin-file-access-changed", on))
    log_line("plugins", "Could not announce file access change: " + *error);
  return page.state(dir, std::nullopt);
}

Result<fw::json> forget_app(const PluginsPage& page, fw::CommandContext& ctx, const std::string& id,
                            const std::string& project_id) {
  TRY_STATUS(fw::require_main_window(ctx, kMainOnly));
  auto dir = TRY(plugin_data_dir());
  auto key = app_grant_key(id, project_id);
  // The stored grant goes first. If that fails, the one in memory stays as well and the page gets
  // the error, instead of a removal that the next start would undo.
  TRY_STATUS(set_app_grant(dir, {key.first, key.second}, false));
  {
    auto lock = process_file_access().state().lock();
    if (!lock) return fail(std::string(kPoisonedLock));
    (*lock)->app_grants.erase(key);
  }
  return page.state(dir, std::nullopt);
}

namespace {

void restore_from_settings(const fw::App& app) {
  auto dir = plugin_data_dir();
  if (!dir) return;
  // Both conditions must hold: a saved mode of "ask" without connected agents is restored as
  // switched off.
  bool on = plugin_file_access_mode(*dir) != "off" && load_agents_connected(*dir);
  FileAccess& access = process_file_access();
  if (auto lock = access.state().lock()) {
    FileAccessState& state = **lock;
    set_file_access_enabled(access, state, on);
    state.files_always = plugin_files_enabled(*dir);
    // The set is built completely and then moved in, so it replaces the old grants instead of
    // adding to them.
    std::set<std::pair<std::string, std::string>> grants;
    for (const auto& g : load_app_grants(*dir)) grants.insert(app_grant_key(g.app, g.project_id));
    state.app_grants = std::move(grants);
  }
  // Enabled ids the catalogue does not know are skipped, as everywhere else.
  if (!enabled_plugin_ids(*dir).empty() || on)
    if (auto installed = install_mcp_bridge(app, *dir); !installed) log_line("plugins", installed.error().message);
}

}  // namespace

Result<std::filesystem::path> plugin_data_dir() {
  auto base = app_data_dir();
  if (!base) return fail("Could not resolve the application data folder.");
  return *base / "plugins";
}

void set_process_file_access_enabled(bool enabled) {
  FileAccess& access = process_file_access();
  if (auto lock = access.state().lock()) set_file_access_enabled(access, **lock, enabled);
}

void start_plugins_startup_thread(const fw::App& app) {
  // The lambda keeps its own copy of app, because the detached thread can outlive the reference
  // passed in.
  std::thread([app] { restore_from_settings(app); }).detach();
}

void add_file_access(GatewayNeighbours& n) {
  n.lookup_terminal_file_scope = [](const std::optional<std::string>& terminal, bool client_allowed) {
    return lookup_terminal_file_scope(process_file_access(), terminal, client_allowed);
  };
  n.call_file_tool = [](const sorted_json& params, const ScopeRef& scope, const PluginGateway& gw) {
    // The delivery callback captures a copy of the app, so it does not depend on how long gw
    // lives.
    fw::App app = gw.app;
    PromptDeliverer deliver = [app](sorted_json prompt) { deliver_file_approval_prompt(app, std::move(prompt)); };
    return call_file_tool(process_file_access(), params, scope, deliver, document_requests());
  };
  n.plugin_files_not_off = [](const std::filesystem::path& dir) { return plugin_files_not_off(dir); };
  n.load_agents_connected = [](const std::filesystem::path& dir) { return load_agents_connected(dir); };
}

}  // namespace qm::plugins
