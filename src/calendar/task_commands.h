/*
 * Declares the calls that list, save, change and delete scheduled tasks, each answering with JSON
 * or an error.
 */
#pragma once
// The calendar's four commands over the Scheduler state.
#include <string>

#include "calendar/scheduler.h"
#include "framework/json_fwd.h"

namespace qm::calendar {

Result<fw::json> scheduled_tasks_list(Scheduler& scheduler);
Result<fw::json> scheduled_tasks_save(Scheduler& scheduler, TaskInput input);
Result<fw::json> scheduled_tasks_action(Scheduler& scheduler, const std::string& id, const std::string& action);
Result<fw::json> scheduled_tasks_delete_project(Scheduler& scheduler, const std::string& project_id);

// Copies the tasks of other projects in their existing order; the list passed in stays unchanged.
std::vector<Task> collect_tasks_except_project(const std::vector<Task>& tasks, const std::string& project_id);

}  // namespace qm::calendar
