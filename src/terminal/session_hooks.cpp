/*
 * Supplies the process-wide table of functions that terminal sessions call, filled with defaults.
 * default_session_hooks builds a fresh table on each call, while session_hooks hands out one
 * shared table by reference. No lock guards that table, so replacing a hook while another thread
 * calls it is a data race.
 */
#include "terminal/session_hooks.h"

#include "core/paths.h"

namespace qm::terminal {
namespace {

// Stands in when no test tracking is installed, so the holder of a state can call it without a
// null check.
class NoTestState final : public SessionTestState {
 public:
  void feed(const fw::App&, std::string_view) override {}
  void finish(const fw::App&) override {}
  std::optional<fw::json> snapshot() override { return std::nullopt; }
};

// The id becomes a file name, so path separators and the two dot names are refused. Letters are
// compared as ASCII ranges: "tab-1.a" passes, while "a/b" and names with non-ASCII letters do not.
bool is_plain_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Sets each member of SessionHooks. A hook added there needs a default here as well, because
// calling an empty std::function throws.
SessionHooks default_session_hooks() {
  SessionHooks h;
  h.build_session_command = [](const fw::App&, const std::string&, const std::string& shell,
                               const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                               bool) -> Result<PtyCommand> {
    // The environment is read when the command is built, not when the hook is installed.
    return PtyCommand{.program = shell, .args = args, .cwd = cwd, .env = Environment::current()};
  };
  h.forget_session_report = [](const std::string&) {};
  h.install_session_hooks = [](const std::filesystem::path&) { return std::vector<std::optional<std::string>>{}; };
  h.create_test_state = [](const std::string&) -> std::shared_ptr<SessionTestState> {
    return std::make_shared<NoTestState>();
  };
  h.session_report_path = [](const fw::App&, const std::string& id) -> Result<std::filesystem::path> {
    // Comes before the folder is created, so a refused id leaves nothing on disk.
    if (!is_plain_session_id(id)) return fail("invalid terminal identity");
    auto base = app_data_dir();
    if (!base) return fail("Could not resolve the application data folder");
    auto dir = *base / "terminal-sessions";
    TRY_STATUS(ensure_dir(dir));
    return dir / (id + ".json");
  };
  h.agent_hooks_removed = [](const std::filesystem::path&) { return false; };
  h.claude_config_dirs = [] { return std::vector<std::filesystem::path>{}; };
  h.install_claude_statusline = [](const std::filesystem::path&) -> Status { return {}; };
  h.identify_agent_cli = [](std::string_view, std::string_view, const std::vector<std::string>&) {
    return std::optional<std::string>{};
  };
  h.agent_launch_env = [](const std::string&, const std::vector<std::string>&) -> Result<EnvPairs> {
    return EnvPairs{};
  };
  h.enable_browser_observation = [](const fw::App&, const std::string&, PtyCommand&) -> Status { return {}; };
  h.forget_test_browser_session = [](const std::string&) {};
  h.close_session_views = [](const std::string&) {};
  h.forget_canvas_checkpoints = [](const std::string&) {};
  h.end_terminal_app_sessions = [](const std::string&) {};
  return h;
}

SessionHooks& session_hooks() {
  // Never destroyed: reader and kill threads still finishing while the program
  // exits call these hooks after static destructors have run.
  static auto* hooks = new SessionHooks(default_session_hooks());
  return *hooks;
}

}  // namespace qm::terminal
