/*
 * Registers the calendar's page commands and starts the scheduler at set-up. Each command is
 * wrapped by with_scheduler, which looks up the shared Scheduler in the app's state at call time
 * and passes it on with the arguments. Set-up has to come first, since start_scheduler puts that
 * state in place.
 */
#include "calendar/module.h"

#include "calendar/task_commands.h"
#include "framework/json.h"

namespace qm::calendar {

namespace {
const fw::Arg<TaskInput> kInput{"input", read_task_input};
const fw::Arg<std::string> kId{"id"};
const fw::Arg<std::string> kAction{"action"};
const fw::Arg<std::string> kProjectId{"projectId"};

// The state is managed at set-up, before any page can call.
template <class F>
fw::CommandBody with_scheduler(F body) {
  return [body](fw::CommandContext& ctx, const fw::Args& args) -> Result<fw::json> {
    auto scheduler = ctx.app.try_state<Scheduler>();
    // A missing scheduler becomes an ordinary command error instead of a null dereference.
    if (!scheduler) return fail("Scheduled tasks are busy");
    return body(*scheduler, args);
  };
}
}  // namespace

fw::Module calendar_module() {
  using K = fw::CommandKind;
  using fw::Args;
  return {
      .name = "calendar",
      .commands =
          {
              {"scheduled_tasks_list", K::InTask, {},
               with_scheduler([](Scheduler& s, const Args&) { return scheduled_tasks_list(s); })},
              {"scheduled_tasks_save", K::InTask, {kInput},
               with_scheduler([](Scheduler& s, const Args& a) { return scheduled_tasks_save(s, a[kInput]); })},
              {"scheduled_tasks_action", K::InTask, {kId, kAction},
               with_scheduler([](Scheduler& s, const Args& a) { return scheduled_tasks_action(s, a[kId], a[kAction]); })},
              {"scheduled_tasks_delete_project", K::InTask, {kProjectId},
               with_scheduler(
                   [](Scheduler& s, const Args& a) { return scheduled_tasks_delete_project(s, a[kProjectId]); })},
          },
      .on_setup =
          [](const fw::App& app) -> Status {
        // A store that cannot be opened is logged and remembered in the scheduler, so it does not
        // fail set-up here.
        start_scheduler(app);
        return {};
      },
  };
}

}  // namespace qm::calendar
