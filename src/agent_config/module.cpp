/*
 * Puts the program's hooks and status lines into agents' folders, takes them out again and reports
 * which state the user chose. At start it just registers two steps that run before the first
 * terminal. A removal mark kept for the home folder ties the parts together: the remove command
 * sets it, the restore command clears it, and the two steps do nothing while it is set. Removal
 * goes through the installed modules' own callbacks, while restoring installs the hooks and status
 * lines directly.
 */
#include "agent_config/module.h"

#include "core/log.h"
#include "core/paths.h"
#include "framework/json.h"
#include "integrations/agent_config_cleanup.h"
#include "integrations/claude_statusline.h"
#include "integrations/session_hooks.h"
#include "terminal/session_observers.h"

namespace qm::agent_config {
namespace {
namespace fs = std::filesystem;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

constexpr std::string_view kMainWindowOnly = "Only the main app window can change agent configurations.";
constexpr const char* kNoHome = "Could not determine the home folder.";

// For the steps before the first terminal, which have no caller to answer to; the commands return
// their messages instead.
void log_integration_errors(const std::vector<Status>& results) {
  for (const auto& r : results)
    if (!r) log_line("quillmere integrations", r.error().message);
}

// Before the first terminal of the process: the session hooks, then the
// status line of every existing Claude folder, unless the user removed them.
void install_session_hooks_once() {
  auto home = detect_home();
  if (!home || integrations::agent_hooks_removed(*home)) return;
  log_integration_errors(integrations::install_session_hooks(*home));
}

void install_statuslines_once() {
  auto home = detect_home();
  if (!home || integrations::agent_hooks_removed(*home)) return;
  std::vector<Status> results;
  for (const auto& dir : integrations::claude_config_dirs(*home)) {
    std::error_code ec;
    // A folder that is absent is skipped and not created. The error_code form keeps a failed
    // lookup from throwing; it counts as no folder.
    if (fs::is_directory(dir, ec)) results.push_back(integrations::install_claude_statusline(dir));
  }
  log_integration_errors(results);
}

std::vector<std::string> messages_of(const std::vector<Status>& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    if (!r) out.push_back(r.error().message);
  return out;
}

// Partial failures travel in "errors" inside a successful answer, so the page learns both the new
// state and what went wrong.
json cleanup_answer(const std::vector<std::string>& errors, bool removed) {
  json j;
  j["errors"] = errors;
  j["removed"] = removed;
  return j;
}

// Every module's removal of what it put into agents' folders, in start order.
std::vector<std::string> remove_agent_integrations(const fs::path& home, const fs::path& plugin_data_dir) {
  std::vector<std::string> messages;
  auto modules = fw::installed_modules();
  // Without a module list there is nothing to ask, and the answer is an empty list.
  if (!modules) return messages;
  for (const auto& m : *modules) {
    if (!m.on_remove_integrations) continue;
    // Messages are gathered, so a failure reported by one module does not keep the later ones from
    // running.
    for (auto& message : m.on_remove_integrations(home, plugin_data_dir))
      if (!message.empty()) messages.push_back(std::move(message));
  }
  return messages;
}

// The plug-in data folder: "plugins" in the application-data folder.
Result<fs::path> plugin_data_dir() {
  auto app_data = app_data_dir();
  if (!app_data) return fail("the application-data folder could not be resolved");
  return *app_data / "plugins";
}

Result<json> agent_configs_remove(CommandContext& ctx, const Args&) {
  TRY_STATUS(fw::require_main_window(ctx, kMainWindowOnly));
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  // The mark is set before anything is removed, so a first-terminal step that runs later does not
  // put the files back. If it cannot be set, the command ends with nothing removed.
  TRY_STATUS(integrations::set_agent_hooks_removed(*home, true));
  fs::path plugins = TRY(plugin_data_dir());
  return cleanup_answer(remove_agent_integrations(*home, plugins), true);
}

Result<json> agent_configs_restore(CommandContext& ctx, const Args&) {
  TRY_STATUS(fw::require_main_window(ctx, kMainWindowOnly));
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  // If the mark cannot be cleared, nothing is installed and that error is the answer.
  if (auto unmarked = integrations::set_agent_hooks_removed(*home, false); !unmarked) return fail(unmarked.error());
  // Installs at once, because the first-terminal steps may already have run in this process. From
  // here on errors are collected, and one bad folder does not stop the rest.
  std::vector<std::string> errors = messages_of(integrations::install_session_hooks(*home));
  for (const auto& dir : integrations::claude_config_dirs(*home)) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (auto installed = integrations::install_claude_statusline(dir); !installed)
      errors.push_back(installed.error().message);
  }
  return cleanup_answer(errors, false);
}

Result<json> agent_configs_removed(CommandContext&, const Args&) {
  auto home = detect_home();
  // An unknown home folder answers false, as if nothing had been removed.
  return json(home && integrations::agent_hooks_removed(*home));
}

}  // namespace

fw::Module agent_config_module() {
  return {
      .name = "agent_config",
      .commands =
          {
              {"agent_configs_remove", K::Pooled, {}, agent_configs_remove},
              {"agent_configs_removed", K::InTask, {}, agent_configs_removed},
              {"agent_configs_restore", K::Pooled, {}, agent_configs_restore},
          },
      .on_start =
          [](const fw::StartInputs&) {
            // Nothing is written at start; the work waits until a terminal is about to open.
            terminal::add_first_spawn_step(install_session_hooks_once);
            terminal::add_first_spawn_step(install_statuslines_once);
          },
      .on_remove_integrations =
          [](const fs::path& home, const std::optional<fs::path>&) {
            // This module's own share of the removal, reached through the loop in
            // remove_agent_integrations.
            return messages_of(integrations::remove_agent_hooks(home, integrations::claude_config_dirs(home)));
          },
  };
}

}  // namespace qm::agent_config
