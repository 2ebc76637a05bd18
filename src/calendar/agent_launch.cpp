// The built-in agent's discovery and launch check, from the agent area.
#include "agent/agent_launch_env.h"
#include "agent/agent_runner.h"
#include "calendar/scheduler.h"

namespace qm::calendar {

// Builds the two callbacks that run_scheduled_task calls, one to find the runner and one for its
// environment. Both convert the agent area's results into the calendar's own types and hand
// failures on through TRY.
AgentLaunch default_agent_launch() {
  AgentLaunch launch;
  launch.resolve_agent_runner = []() -> Result<AgentRunner> {
    auto found = TRY(agent::resolve_agent_runner());
    return AgentRunner{found.agent_path, found.runner_path, found.name, found.args};
  };
  launch.agent_launch_env = [](const std::string& program, const std::vector<std::string>& args) -> Result<LaunchEnv> {
    auto env = TRY(agent::agent_launch_env(program, args));
    return LaunchEnv(env.begin(), env.end());
  };
  return launch;
}

}  // namespace qm::calendar
