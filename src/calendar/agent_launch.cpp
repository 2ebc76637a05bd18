// Stand-in for the built-in agent's discovery and launch check until the agent
// area provides them: the native agent beside our executable, and the argument
// rule of a sidecar launch. It passes no credentials.
#include <unistd.h>

#include "calendar/scheduler.h"
#include "core/paths.h"

namespace qm::calendar {

namespace {
bool flag_ok(const std::vector<std::string>& args, size_t from) {
  if (from >= args.size() || args[from] != "--sidecar") return false;
  for (size_t i = from + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--sidecar" || a == "--codex" || a == "--gemini" || a == "--scheduled") continue;
    if (a == "--model" || a == "--profile" || a == "--session-id") {
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return false;
      ++i;
      continue;
    }
    return false;
  }
  return true;
}
}  // namespace

AgentLaunch default_agent_launch() {
  AgentLaunch launch;
  launch.resolve_agent_runner = []() -> Result<AgentRunner> {
    auto dir = executable_dir();
    if (dir) {
      auto path = *dir / "quillmere-agent";
      if (::access(path.c_str(), X_OK) == 0)
        return AgentRunner{path.string(), path.string(), "quillmere-agent", {}};
    }
    return fail("Quillmere agent was not found. Reinstall Quillmere.");
  };
  launch.agent_launch_env = [](const std::string&, const std::vector<std::string>& args) -> Result<LaunchEnv> {
    if (!flag_ok(args, 0)) return fail("Invalid Quillmere agent launch arguments.");
    return LaunchEnv{};
  };
  return launch;
}

}  // namespace qm::calendar
