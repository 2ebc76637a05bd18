#pragma once
// What terminal sessions need from areas that build on them (session reports
// and test tracking, agent integration, the built-in agent, browser preview,
// the plug-in gateway, desktop apps). Those areas depend on this one, so they
// install their functions here at start-up instead of being called directly.
// Every hook starts as a harmless default: nothing to do, nothing found, the
// plain command unchanged. Install before the first terminal is spawned.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "platform/pty.h"

namespace qm::terminal {

// The test-run observation of one terminal, owned by the testing area. Each
// call takes the state's own lock.
class SessionTestState {
 public:
  virtual ~SessionTestState() = default;
  // One block of output (test_output_feed).
  virtual void feed(const fw::App& app, std::string_view bytes) = 0;
  // The reader has ended (test_output_finish).
  virtual void finish(const fw::App& app) = 0;
  // The current test run, or nothing before one was recognised (test_output_snapshot).
  virtual std::optional<fw::json> snapshot() = 0;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SessionHooks {
  // ---- session reports and test tracking ----
  // The command a terminal runs. Default: the shell with its arguments and
  // folder, in the program's own environment.
  std::function<Result<PtyCommand>(const fw::App& app, const std::string& id, const std::string& shell,
                                   const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                                   bool parse_jsonl)>
      build_session_command;
  std::function<void(const std::string& id)> forget_session_report;
  // One optional failure text per install step.
  std::function<std::vector<std::optional<std::string>>(const std::filesystem::path& home)> install_session_hooks;
  // A fresh test-tracking state for a spawned terminal. Default: one that never
  // recognises a test run.
  std::function<std::shared_ptr<SessionTestState>(const std::string& id)> create_test_state;
  // "<app data>/terminal-sessions/<id>.json", creating the folder; refuses ids
  // that are not plain names ("invalid terminal identity").
  std::function<Result<std::filesystem::path>(const fw::App& app, const std::string& id)> session_report_path;

  // ---- agent CLI integration ----
  std::function<bool(const std::filesystem::path& home)> agent_hooks_removed;
  std::function<std::vector<std::filesystem::path>()> claude_config_dirs;
  std::function<Status(const std::filesystem::path& config_dir)> install_claude_statusline;
  // The agent a process is (by name, executable path and command line), if any.
  std::function<std::optional<std::string>(std::string_view name, std::string_view exe,
                                           const std::vector<std::string>& cmdline)>
      identify_agent_cli;

  // ---- built-in agent ----
  // The environment of a JSON-lines agent launch, in ascending order of names.
  std::function<Result<EnvPairs>(const std::string& program, const std::vector<std::string>& args)> agent_launch_env;

  // ---- browser preview ----
  std::function<Status(const fw::App& app, const std::string& id, PtyCommand& command)> enable_browser_observation;
  std::function<void(const std::string& id)> forget_test_browser_session;

  // ---- plug-in gateway and desktop apps ----
  std::function<void(const std::string& id)> close_session_views;
  std::function<void(const std::string& id)> forget_canvas_checkpoints;
  std::function<void(const std::string& id)> end_terminal_app_sessions;
};

// The process-wide hooks, filled with the defaults on first use.
SessionHooks& session_hooks();

// The defaults, for tests that replace a few hooks and restore the rest.
SessionHooks default_session_hooks();

}  // namespace qm::terminal
