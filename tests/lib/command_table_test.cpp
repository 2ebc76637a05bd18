/*
 * Compares the registered command table with a list written out by hand. expected_table builds
 * that list once, as a map from command name to kind and, for some names, argument keys. The first
 * test checks the list itself by its size and by totals per kind, so an accidental edit to it
 * shows up. The second walks command_table(), looks up the entries by name and compares kinds and
 * argument keys. Adding a command therefore means adding its name here and adjusting the totals.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/command.h"

namespace qm::lib {
namespace {

// An empty vector and nullopt mean different things: the empty vector demands that the entry reads
// no arguments, while nullopt skips the comparison. The kind is the text kind_name has to give, so
// its spelling counts.
struct Expected {
  const char* kind;
  // Argument keys in reading order (injected ones included); nullptr: not checked here.
  std::optional<std::vector<std::string>> keys;
};

// The application's command list: every command, its kind and, where fixed here, its arguments.
const std::map<std::string, Expected>& expected_table() {
  using V = std::vector<std::string>;
  // The lambda runs once, on the first call, and the map then lives until the program ends.
  // Callers get a reference to that one map, which is what lets the second test compare an
  // iterator from one call with end() from another.
  static const std::map<std::string, Expected> table = [] {
    // Keys are compared as vectors, so their order is part of the rule: an entry for pty_resize
    // that read cols before sessionId would fail.
    std::map<std::string, Expected> t = {
        {"app_background_enter", {"synchronous", V{"app", "window"}}},
        {"app_background_quit_started", {"synchronous", V{}}},
        {"app_take_launch_requests", {"inline", V{}}},
        {"config_read", {"pooled", V{"app"}}},
        {"config_write", {"pooled", V{"app", "text"}}},
        {"emit_terminal_event", {"in-task", V{"app", "event", "payload", "target"}}},
        {"is_debug", {"inline", V{}}},
        {"update_check", {"pooled", V{}}},
        {"update_install", {"pooled", V{}}},
        {"update_restart", {"synchronous", V{"app"}}},
        {"agent_steer", {"self-pooled", V{"sessionId", "instruction", "mode"}}},
        {"detect_shells", {"in-task", V{}}},
        {"pty_busy_count", {"pooled", V{}}},
        {"pty_ensure",
         {"self-pooled", V{"app", "sessionId", "shell", "args", "cwd", "env", "parseJsonl", "killOnAgentEnd"}}},
        {"pty_kill", {"self-pooled", V{"sessionId"}}},
        {"pty_replay", {"self-pooled", V{"sessionId"}}},
        {"pty_resize", {"self-pooled", V{"sessionId", "cols", "rows"}}},
        {"pty_snapshot_sessions", {"pooled", V{"app"}}},
        {"pty_test_run", {"pooled", V{"sessionId"}}},
        {"pty_write", {"self-pooled", V{"sessionId", "data"}}},
        {"resolve_terminal_profile", {"in-task", V{"profile"}}},
        {"get_data_policy", {"inline", V{}}},
        {"test_panic", {"inline", V{}}},
        {"exit_app", {"synchronous", V{}}},
        {"heartbeat", {"synchronous", V{"snapshot"}}},
        {"pong", {"synchronous", V{}}},
        {"get_perf_stats", {"in-task", V{}}},
        {"fs_search_cancel", {"synchronous", V{"batchId"}}},
        {"plugins_cancel_sign_in", {"synchronous", V{}}},
    };
    // emplace keeps the entry that is already there, so a name repeated in these calls, or listed
    // above with its keys, is dropped without an error. If it was meant as a new name, the total
    // in the first test comes out too low.
    auto add = [&](const char* kind, std::initializer_list<const char*> names) {
      for (const char* n : names) t.emplace(n, Expected{kind, std::nullopt});
    };
    add("pooled", {"agent_configs_remove", "agent_configs_restore", "connect_ai_service", "detect_ai_services",
                   "finish_ai_setup", "needs_ai_setup", "save_ai_runtime", "skills_create", "skills_list",
                   "skills_roots", "skills_set_enabled"});
    add("in-task", {"agent_configs_removed", "detect_agent_clis", "detect_home"});
    add("pooled", {"ai_summary_setup_required", "get_codex_agent_env", "get_gemini_agent_env", "git_summarize",
                   "read_ai_usage"});
    add("in-task", {"get_agent_config", "get_agent_env", "resolve_agent_path", "resolve_agent_runner",
                    "save_agent_config", "test_agent_connection"});
    add("pooled", {"fs_copy", "fs_create_dir", "fs_create_file", "fs_delete", "fs_exists", "fs_list_dir",
                   "fs_open_default", "fs_read_file", "fs_read_file_data_url", "fs_refresh_search_index", "fs_rename",
                   "fs_reveal", "fs_write_file"});
    // The search is kept apart from the file commands above because its kind differs; its cancel
    // command, listed further up, has a third kind.
    add("in-task", {"fs_search_files"});
    add("pooled", {"git_branch", "git_branches", "git_commit", "git_commit_action", "git_commit_details",
                   "git_commit_diff", "git_diff", "git_discard", "git_file_details", "git_init", "git_log",
                   "git_pending_operation", "git_remote_status", "git_remotes", "git_repo_root", "git_stage",
                   "git_status", "git_switch", "git_sync", "git_unstage"});
    add("in-task", {"git_ignore"});
    add("pooled", {"document_provider_inspect", "document_provider_install", "document_provider_install_bundled",
                   "document_provider_remove", "document_providers_bundled", "document_providers_list",
                   "document_read_snapshot", "document_save", "document_view_url"});
    add("synchronous", {"document_request_complete", "document_ticket_ack", "document_ticket_read"});
    add("pooled", {"plugin_prepare_reload", "plugin_view_request"});
    add("in-task", {"plugin_view_event"});
    add("pooled", {"plugin_file_consent_reply", "plugin_file_permission_reply", "plugins_set_files_access",
                   "plugins_sync_workspace"});
    add("in-task", {"plugin_file_request_seen"});
    add("pooled", {"plugins_add_client", "plugins_connect_agents", "plugins_forget_app", "plugins_remove_client",
                   "plugins_set_client_connected", "plugins_set_enabled", "plugins_state"});
    add("pooled", {"mcp_server_add", "mcp_server_remove", "mcp_servers_list"});
    add("pooled", {"app_window_dock", "app_window_open", "app_window_release", "apps_list"});
    add("synchronous", {"app_window_cancel_close", "app_window_prepare_close"});
    add("in-task", {"scheduled_tasks_action", "scheduled_tasks_delete_project", "scheduled_tasks_list",
                    "scheduled_tasks_save"});
    add("pooled", {"test_browser_freeze", "test_preview"});
    return t;
  }();
  return table;
}
}  // namespace

TEST(CommandTable, TheListHoldsAllNames) {
  const auto& t = expected_table();
  // 29 names are listed with keys and 102 come through add, which makes 131. A new command changes
  // this number and one of the three totals below, which add up to the same 131.
  EXPECT_EQ(t.size(), 131u);
  int in_line = 0, sync = 0, tasks = 0;
  for (const auto& [_, e] : t) {
    // The nested conditional yields the counter itself, not a copy, so the increment reaches the
    // variable. Pooled, self-pooled and in-task names share the last branch, and a misspelt kind
    // would land there as well and shift the totals.
    std::string k = e.kind;
    (k == "inline" ? in_line : k == "synchronous" ? sync : tasks)++;
  }
  EXPECT_EQ(in_line, 4);
  EXPECT_EQ(sync, 13);
  EXPECT_EQ(tasks, 114);
}

TEST(CommandTable, EveryRegisteredCommandMatchesItsKindAndArguments) {
  std::set<std::string> seen;
  for (const auto& entry : command_table()) {
    SCOPED_TRACE(entry.name);
    // insert reports false for a name that is already in the set, which is how a second
    // registration is found.
    EXPECT_TRUE(seen.insert(entry.name).second) << "registered twice";
    auto it = expected_table().find(entry.name);
    // This ends the test at the first unknown name, because the lines below would otherwise
    // dereference end().
    ASSERT_NE(it, expected_table().end()) << "not an application command";
    EXPECT_EQ(kind_name(entry.kind), it->second.kind);
    if (it->second.keys) {
      std::vector<std::string> keys;
      for (const auto& a : entry.args) keys.push_back(a.key);
      EXPECT_EQ(keys, *it->second.keys);
    }
    // This also runs for entries whose keys are not listed: an argument called app or window has
    // to be injected and may not be read from what the page sends.
    for (const auto& a : entry.args) {
      if (a.key == "app") {
        EXPECT_EQ(a.kind, ArgKind::InjectApp);
      }
      if (a.key == "window") {
        EXPECT_EQ(a.kind, ArgKind::InjectWindow);
      }
    }
  }
  // The loop goes from registered to expected, so an empty table would pass it without one
  // comparison. This floor rules that out.
  EXPECT_GE(seen.size(), 4u);
}

}  // namespace qm::lib
