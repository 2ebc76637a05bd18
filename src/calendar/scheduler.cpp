/*
 * Runs due tasks one at a time on a repeating tick. A tick claims a task under the lock and saves
 * the claim, runs the agent without the lock between two git snapshots, then takes the lock again
 * to record the result. Results go through the unsaved list, so one that cannot be written is
 * tried again on the next tick. The list of tasks changes only through save_task_store, so memory
 * follows the disk. When the store could not be opened, the ticks go on but do nothing.
 */
#include "calendar/scheduler.h"

#include <cstdio>
#include <mutex>

#include "calendar/run_changes.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "integrations/ai_cli.h"
#include "integrations/cli_paths.h"

namespace qm::calendar {
namespace fs = std::filesystem;
using fw::sorted_json;

namespace {

constexpr const char* kFolderGone = "The scheduled project's folder is no longer available.";
constexpr const char* kNotFinished = "The scheduled run exceeded its 30-minute limit or could not finish.";
constexpr const char* kNotCompleted = "The agent did not return a completed result. Check AI providers before retrying.";
constexpr const char* kRunFailed = "The agent run failed.";
// Counted in characters, not bytes: at up to 4 bytes each this is at most 64,000 bytes, below the
// kMaxStoredOutput that open_task_store enforces.
constexpr size_t kOutputChars = 16000;

void log_line(const std::string& text) { qm::log_line("scheduler", text); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t limit) {
  // Moves by whole characters so the cut never splits one: "aéb" with limit 2 gives pos 3, which
  // keeps "aé".
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < limit) {
    pos += decode_utf8_at(text, pos).length;
    ++count;
  }
  return text.substr(0, pos);
}

// Writes the unsaved results whose tasks still exist; the others are dropped.
void retry_unsaved(SchedulerData& data) {
  if (data.unsaved.empty()) return;
  // std::get throws unless a store is held, so callers check that first, and they hold the data
  // lock.
  auto& store = std::get<TaskStore>(data.store);
  auto copy = store.tasks;
  std::vector<UnsavedResult> kept;
  for (auto& r : data.unsaved) {
    Task* t = find_task(copy, r.id);
    // The task was deleted while it ran, so its result has nowhere to go.
    if (!t) continue;
    t->status = r.outcome.success ? "succeeded" : "failed";
    t->output = r.outcome.text;
    t->changes = r.changes;
    kept.push_back(std::move(r));
  }
  data.unsaved.clear();
  if (kept.empty()) return;
  // On failure the kept results return to the list and the store's tasks stay as they were, so the
  // next call starts from the same state.
  if (auto saved = save_task_store(store, std::move(copy)); !saved) {
    log_line("Cannot save result: " + saved.error().message);
    data.unsaved = std::move(kept);
  }
}

}  // namespace

// A failed open still makes a scheduler; the variant then holds the error text instead of a store.
Scheduler::Scheduler(Result<TaskStore> opened, SchedulerOptions opts)
    : data(std::in_place,
           opened ? SchedulerData{std::move(*opened), {}} : SchedulerData{std::move(opened).error().message, {}}),
      options(std::move(opts)) {}

std::string prompt_message(const std::string& prompt) {
  fw::json message = fw::json::object();
  message["content"] = prompt;
  message["type"] = "prompt";
  // JSON escapes line breaks inside the prompt, so the message is one line closed by the added
  // newline. Invalid UTF-8 is replaced, where the default handler would throw.
  return message.dump(-1, ' ', false, fw::json::error_handler_t::replace) + "\n";
}

// Success needs both a good exit and "success": true in the output. A clean exit with {"success":
// false, "output": "x"} is a failure with the text "x"; without any text the general message
// stands in.
RunOutcome read_run_outcome(bool exit_ok, std::string_view stdout_text) {
  auto parsed =
      parse_json_strict<sorted_json>(trim_unicode_white_space(stdout_text), StrictJsonOptions{.max_depth = 128});
  if (!parsed) return {false, kNotCompleted};
  std::string text;
  if (parsed->is_object()) {
    auto out = parsed->find("output");
    if (out != parsed->end() && out->is_string()) text = first_chars(out->get<std::string>(), kOutputChars);
  }
  bool succeeded = false;
  if (parsed->is_object()) {
    auto ok = parsed->find("success");
    succeeded = ok != parsed->end() && ok->is_boolean() && ok->get<bool>();
  }
  if (exit_ok && succeeded) return {true, std::move(text)};
  if (text.empty()) return {false, kRunFailed};
  return {false, std::move(text)};
}

RunOutcome run_scheduled_task(const Task& task, const SchedulerOptions& options) {
  std::error_code ec;
  // Checked again at each run, because the folder may have gone since the task was saved.
  if (task.root_path.empty() || task.root_path[0] != '/' || task.root_path.find('\0') != std::string::npos ||
      !fs::is_directory(fs::path(task.root_path), ec))
    return {false, kFolderGone};
  auto runner = options.launch.resolve_agent_runner();
  if (!runner) return {false, runner.error().message};
  std::vector<std::string> args = runner->args;
  // A script is not started directly: its path goes to the runner as an argument, ahead of the
  // agent's own options.
  if (ends_with(runner->agent_path, ".js") || ends_with(runner->agent_path, ".ts")) args.push_back(runner->agent_path);
  for (const char* a : {"--sidecar", "--scheduled", "--session-id"}) args.push_back(a);
  args.push_back(uuid_v4());
  // "quillmere" gets no flag of its own.
  if (task.agent == "gemini") args.push_back("--gemini");
  else if (task.agent == "codex") args.push_back("--codex");
  auto env = options.launch.agent_launch_env(runner->runner_path, args);
  if (!env) return {false, env.error().message};
  auto command = integrations::cli_command(fs::path(runner->runner_path));
  if (!command) return {false, command.error().message};
  command->args.insert(command->args.end(), args.begin(), args.end());
  // Starts from the command's own environment when it has one, otherwise from this process's, and
  // lets the launch values override entries of the same name.
  Environment environment = command->env ? *command->env : Environment::current();
  for (const auto& [name, value] : *env) environment.set(name, value);
  command->env = std::move(environment);
  command->cwd = fs::path(task.root_path);
  auto ran = integrations::run_cli_with_timeout(std::move(*command), prompt_message(task.prompt), options.run_limit);
  // Told apart from other failures by its message, because scheduler_tick must not record a result
  // for it.
  if (!ran && ran.error().message == integrations::kCliRunEndedByProgram)
    return {.success = false, .text = kNotFinished, .ended_by_program = true};
  if (!ran) {
    log_line("Run failed: " + ran.error().message);
    return {false, kNotFinished};
  }
  return read_run_outcome(ran->success, ran->stdout_text);
}

std::optional<size_t> next_due_task(const std::vector<Task>& tasks, const std::function<uint64_t()>& now) {
  std::optional<size_t> best;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    if (t.status == "running") continue;
    // A requested task runs even when it is disabled or its time has not come.
    if (!t.requested && !(t.enabled && t.next_at <= now())) continue;
    if (!best) {
      best = i;
      continue;
    }
    // false sorts before true, so a requested task with next_at 900 beats an unrequested one with
    // 100.
    const Task& b = tasks[*best];
    // Requested tasks first, then the earliest time; the earlier place wins a tie.
    if (std::pair(!t.requested, t.next_at) < std::pair(!b.requested, b.next_at)) best = i;
  }
  return best;
}

// The lock is held only for the claim and for the result, not during the run, which can take many
// minutes.
void scheduler_tick(Scheduler& scheduler) {
  Task claimed;
  {
    auto lock = scheduler.data.lock();
    if (!lock) return;
    SchedulerData& data = **lock;
    if (!std::holds_alternative<TaskStore>(data.store)) return;
    // Comes first so that a result left over from an earlier tick is written before a new claim is
    // made.
    retry_unsaved(data);
    auto& store = std::get<TaskStore>(data.store);
    auto chosen = next_due_task(store.tasks, scheduler.options.now);
    if (!chosen) return;
    auto copy = store.tasks;
    claim_task(copy[*chosen], scheduler.options.now());
    claimed = clone_task(copy[*chosen]);
    // The claim must be on disk before the agent starts. If it cannot be saved nothing runs, and
    // the unchanged task is still due at the next tick.
    if (auto saved = save_task_store(store, std::move(copy)); !saved) {
      log_line("Cannot claim task: " + saved.error().message);
      return;
    }
  }

  auto before = snapshot_run_changes(claimed.root_path);
  RunOutcome outcome = run_scheduled_task(claimed, scheduler.options);
  // No result is stored, so the task stays "running" on disk and the next open marks it as
  // interrupted.
  if (outcome.ended_by_program) return;
  auto after = snapshot_run_changes(claimed.root_path);
  std::optional<std::vector<std::string>> changes;
  // With either snapshot missing, the changes stay unset, which differs from an empty list.
  if (before && after) changes = summarize_run_changes(*before, *after);

  auto lock = scheduler.data.lock();
  if (!lock) return;
  SchedulerData& data = **lock;
  data.unsaved.push_back(UnsavedResult{*claimed.id, std::move(outcome), std::move(changes)});
  retry_unsaved(data);
}

namespace {
void schedule_tick(std::shared_ptr<Scheduler> scheduler) {
  // Read before the capture below moves the pointer away.
  auto interval = scheduler->options.tick_interval;
  Runtime::global().spawn_after(interval, [scheduler = std::move(scheduler)]() mutable {
    Runtime::global().post_blocking([scheduler = std::move(scheduler)]() mutable {
      try {
        scheduler_tick(*scheduler);
      } catch (const TaskFault&) {
        // Reported by the fault hook already; the loop goes on.
      } catch (...) {
        FaultInfo info;
        info.message = describe_exception(std::current_exception());
        report_fault(std::move(info));
      }
      // The next wait starts only after this tick has ended, so ticks of one loop never overlap.
      // Exceptions are caught above because one that escaped would skip this call and end the
      // loop.
      schedule_tick(std::move(scheduler));
    });
  });
}
}  // namespace

void start_scheduler_loop(std::shared_ptr<Scheduler> scheduler) { schedule_tick(std::move(scheduler)); }

void start_scheduler(const fw::App& app) {
  Result<TaskStore> opened = fail("");
  auto dir = ensure_app_data_dir();
  if (!dir) opened = fail(dir.error().message);
  else opened = open_task_store(*dir / "scheduled-tasks.json");
  if (!opened) log_line(opened.error().message);
  auto scheduler = std::make_shared<Scheduler>(std::move(opened), SchedulerOptions{});
  // Managed even after a failed open, so the page's commands find a scheduler.
  app.manage<Scheduler>(scheduler);
  start_scheduler_loop(std::move(scheduler));
}

}  // namespace qm::calendar
