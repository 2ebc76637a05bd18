/*
 * Serves the list, save, action and project-delete commands on the scheduled task store. Each
 * command gets the lock through take_store and holds it until it returns, so its checks and its
 * save see the same tasks. Changes are made on a copy of the list, which goes to save_task_store
 * whole, so a refusal on the way leaves the store's own list as it was.
 */
#include "calendar/task_commands.h"

#include "core/uuid.h"
#include "framework/json.h"

namespace qm::calendar {
using fw::json;

namespace {

using StoreLock = Guarded<SchedulerData>::Lock;

// The common opening: the lock, the broken mark, the start-up failure.
Result<StoreLock> take_store(Scheduler& scheduler) {
  auto lock = scheduler.data.lock();
  if (!lock) return fail("Scheduled tasks are busy");
  if (auto* error = std::get_if<std::string>(&(*lock)->store)) return fail(*error);
  // The lock moves out to the caller, which must keep it alive for as long as it uses the store.
  return std::move(*lock);
}

// Call only with a lock from take_store: it has already refused the error-text alternative, on
// which std::get would throw.
TaskStore& store_of(const StoreLock& lock) { return std::get<TaskStore>(lock->store); }

Result<json> saved(TaskStore& store, std::vector<Task> tasks) {
  TRY_STATUS(save_task_store(store, std::move(tasks)));
  return json(nullptr);
}

}  // namespace

Result<json> scheduled_tasks_list(Scheduler& scheduler) {
  auto lock = TRY(take_store(scheduler));
  return tasks_to_json(store_of(lock).tasks);
}

Result<json> scheduled_tasks_save(Scheduler& scheduler, TaskInput input) {
  TRY_STATUS(check_task_schedule(input, scheduler.options.now()));
  auto lock = TRY(take_store(scheduler));
  TaskStore& store = store_of(lock);
  auto copy = store.tasks;
  if (!input.id) {
    // The cap applies to new tasks only; a full list can still be edited.
    if (copy.size() >= kMaxTasks) return fail("Keep at most 100 scheduled tasks. Delete an unused task first.");
    input.id = uuid_v4();
    Task task;
    static_cast<TaskInput&>(task) = std::move(input);
    copy.push_back(std::move(task));
  } else {
    Task* task = find_task(copy, *input.id);
    if (!task) return fail("Scheduled task no longer exists");
    if (task->status == "running") return fail("Wait for the current run to finish before editing.");
    // Replaces just the TaskInput part. The id stays the same, because the task was found by that
    // very id.
    static_cast<TaskInput&>(*task) = std::move(input);
    // An edit also reactivates a paused task and drops a pending run request.
    task->enabled = true;
    task->requested = false;
    task->status = "scheduled";
  }
  return saved(store, std::move(copy));
}

Result<json> scheduled_tasks_action(Scheduler& scheduler, const std::string& id, const std::string& action) {
  auto lock = TRY(take_store(scheduler));
  TaskStore& store = store_of(lock);
  auto copy = store.tasks;
  Task* task = find_task(copy, id);
  if (!task) return fail("Scheduled task no longer exists");
  // Pausing is allowed during a run since it only clears two flags and leaves the status alone.
  if (task->status == "running" && action != "pause")
    return fail("Wait for the current run to finish before changing this task.");
  if (action == "run") {
    // Starts nothing here; the request is only recorded and saved.
    task->requested = true;
  } else if (action == "pause") {
    task->enabled = false;
    task->requested = false;
  } else if (action == "resume") {
    // A one-time task due at 1000 is refused when now is 1000 and accepted at 999; a repeating
    // task may resume with a past time.
    if (!task->interval_minutes && task->next_at <= scheduler.options.now())
      return fail("Choose a future time by editing this one-time task.");
    task->enabled = true;
  } else if (action == "delete") {
    // The pointer's distance from the start is the index, which holds because nothing was added to
    // or removed from the copy since the lookup.
    copy.erase(copy.begin() + (task - copy.data()));
  } else {
    return fail("Unsupported scheduled task action");
  }
  return saved(store, std::move(copy));
}

std::vector<Task> collect_tasks_except_project(const std::vector<Task>& tasks, const std::string& project_id) {
  std::vector<Task> kept;
  for (const auto& t : tasks)
    if (t.project_id != project_id) kept.push_back(t);
  return kept;
}

Result<json> scheduled_tasks_delete_project(Scheduler& scheduler, const std::string& project_id) {
  auto lock = TRY(take_store(scheduler));
  TaskStore& store = store_of(lock);
  // One running task refuses the whole deletion, before anything is saved.
  for (const auto& t : store.tasks)
    if (t.project_id == project_id && t.status == "running")
      return fail("Wait for this project's scheduled run to finish before deleting it.");
  return saved(store, collect_tasks_except_project(store.tasks, project_id));
}

}  // namespace qm::calendar
