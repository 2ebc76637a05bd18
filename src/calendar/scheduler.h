#pragma once
// The scheduler: the managed state around the open task store, the loop that
// checks every 2 seconds for a due task, and the unattended agent run it starts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "calendar/scheduled_tasks.h"
#include "core/guarded.h"
#include "core/result.h"
#include "framework/app.h"

namespace qm::calendar {

// Where the built-in agent is and how to run it.
struct AgentRunner {
  std::string agent_path;
  std::string runner_path;
  std::string name;  // "bun", "node" or "quillmere-agent"
  std::vector<std::string> args;
};
using LaunchEnv = std::vector<std::pair<std::string, std::string>>;

// The built-in agent's discovery and launch check, owned by the agent area.
struct AgentLaunch {
  std::function<Result<AgentRunner>()> resolve_agent_runner;
  std::function<Result<LaunchEnv>(const std::string& program, const std::vector<std::string>& args)> agent_launch_env;
};
AgentLaunch default_agent_launch();

struct SchedulerOptions {
  std::function<uint64_t()> now = unix_now;
  std::chrono::nanoseconds run_limit = std::chrono::seconds(1800);
  std::chrono::milliseconds tick_interval = std::chrono::seconds(2);
  AgentLaunch launch = default_agent_launch();
};

struct RunOutcome {
  bool success = false;
  std::string text;
  // The program ended the run because it is quitting: nothing is recorded, so
  // the task still reads "running" and shows "interrupted" at the next start.
  bool ended_by_program = false;
};

// A finished run whose result could not be written yet.
struct UnsavedResult {
  std::string id;
  RunOutcome outcome;
  std::optional<std::vector<std::string>> changes;
};

struct SchedulerData {
  std::variant<TaskStore, std::string> store;  // the open store, or why it did not open
  std::vector<UnsavedResult> unsaved;
};

// Its lock's poisoning is the broken mark.
class Scheduler {
 public:
  Scheduler(Result<TaskStore> opened, SchedulerOptions options = {});
  Guarded<SchedulerData> data;
  const SchedulerOptions options;
};

// Opens the store, manages the Scheduler state (open or not) and starts the loop.
void start_scheduler(const fw::App& app);
// Starts the endless loop for an existing state (the first tick one interval from now).
void start_scheduler_loop(std::shared_ptr<Scheduler> scheduler);

std::optional<size_t> next_due_task(const std::vector<Task>& tasks, const std::function<uint64_t()>& now);
// One pass: retries unsaved results, then claims, runs and records at most one task.
void scheduler_tick(Scheduler& scheduler);
RunOutcome run_scheduled_task(const Task& task, const SchedulerOptions& options);
RunOutcome read_run_outcome(bool exit_ok, std::string_view stdout_text);
// {"content":<prompt>,"type":"prompt"} compact, then LF.
std::string prompt_message(const std::string& prompt);

}  // namespace qm::calendar
