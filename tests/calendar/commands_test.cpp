// The calendar's commands over an open store.
#include "calendar_test_support.h"

namespace qm::calendar::test {
namespace {

// A success yields "(ok)", so a command that should have been refused fails the comparison with
// readable text.
std::string error_of(const Result<fw::json>& r) { return r ? std::string("(ok)") : r.error().message; }

TEST(TaskCommands, CreateEditAndLimit) {
  StoreFixture f;
  qm::test::TempDir project;
  auto s = f.open();
  ASSERT_TRUE(scheduled_tasks_save(*s, input_in(project.path())));
  auto list = scheduled_tasks_list(*s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& t = (*list)[0];
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(t["status"], "scheduled");
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["requested"], false);
  EXPECT_TRUE(t["lastRun"].is_null());
  EXPECT_EQ(t["output"], "");
  EXPECT_FALSE(t.contains("changes"));

  // 99 more fill the store; the 101st is refused and nothing is written.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(scheduled_tasks_save(*s, input_in(project.path(), "t" + std::to_string(i))));
  // Taken with 100 tasks stored, to compare byte for byte after the refused save.
  std::string file = qm::test::read_text(f.store_path);
  EXPECT_EQ(error_of(scheduled_tasks_save(*s, input_in(project.path()))),
            "Keep at most 100 scheduled tasks. Delete an unused task first.");
  EXPECT_EQ(qm::test::read_text(f.store_path), file);

  // An edit is still accepted, keeps its place and the last run's record.
  {
    // The block limits the lock's life; tasks_of below locks the same state again.
    auto lock = s->data.lock();
    auto& store = std::get<TaskStore>((*lock)->store);
    // Changes go into a copy that save_task_store writes and takes over, so the list and the file
    // stay equal.
    auto copy = store.tasks;
    copy[3].status = "failed";
    copy[3].output = "boom";
    copy[3].last_run = 5;
    copy[3].changes = std::vector<std::string>{"M a"};
    copy[3].enabled = false;
    ASSERT_TRUE(save_task_store(store, std::move(copy)));
  }
  auto tasks = tasks_of(*s);
  TaskInput edit = input_in(project.path(), "edited");
  // Setting an id turns the save into an edit. The store is full at this point, so the limit of
  // 100 applies to new tasks and not to edits.
  edit.id = tasks[3].id;
  // The streamed second save is evaluated only when the assertion fails, so a passing test saves
  // once.
  ASSERT_TRUE(scheduled_tasks_save(*s, edit)) << error_of(scheduled_tasks_save(*s, edit));
  tasks = tasks_of(*s);
  EXPECT_EQ(tasks[3].title, "edited");
  // An edit puts the task back to scheduled and enabled, though it was failed and disabled, while
  // output, last_run and changes stay.
  EXPECT_EQ(tasks[3].status, "scheduled");
  EXPECT_TRUE(tasks[3].enabled);
  EXPECT_EQ(tasks[3].output, "boom");
  EXPECT_EQ(tasks[3].last_run, 5u);
  EXPECT_TRUE(tasks[3].changes);

  // An unknown id is refused, not added as a new task.
  edit.id = "gone";
  EXPECT_EQ(error_of(scheduled_tasks_save(*s, edit)), "Scheduled task no longer exists");
}

TEST(TaskCommands, ActionsAndRunningTask) {
  StoreFixture f;
  qm::test::TempDir project;
  auto s = f.open();
  TaskInput once = input_in(project.path(), "once");
  ASSERT_TRUE(scheduled_tasks_save(*s, once));
  TaskInput other = input_in(project.path(), "other");
  other.project_id = "p2";
  other.interval_minutes = 10;
  ASSERT_TRUE(scheduled_tasks_save(*s, other));
  auto tasks = tasks_of(*s);
  // New tasks are appended, so index 0 is the one-time task and index 1 the repeating one.
  std::string a = *tasks[0].id, b = *tasks[1].id;

  EXPECT_EQ(error_of(scheduled_tasks_action(*s, "nope", "run")), "Scheduled task no longer exists");
  // Action names are case-sensitive: "Run" is not "run".
  EXPECT_EQ(error_of(scheduled_tasks_action(*s, a, "Run")), "Unsupported scheduled task action");
  ASSERT_TRUE(scheduled_tasks_action(*s, a, "pause"));
  ASSERT_TRUE(scheduled_tasks_action(*s, a, "run"));
  tasks = tasks_of(*s);
  // A request is kept apart from enabled: "run" on a paused task marks it requested and leaves it
  // paused.
  EXPECT_TRUE(tasks[0].requested);
  EXPECT_FALSE(tasks[0].enabled);

  // A one-time task whose time passed cannot resume; a repeating one can.
  f.clock.value->store(kNow + 60);
  // The clock now equals the task's next_at, kNow + 60, and a time equal to now does not count as
  // future.
  EXPECT_EQ(error_of(scheduled_tasks_action(*s, a, "resume")), "Choose a future time by editing this one-time task.");
  ASSERT_TRUE(scheduled_tasks_action(*s, b, "pause"));
  ASSERT_TRUE(scheduled_tasks_action(*s, b, "resume"));

  // Make the first task run.
  {
    auto lock = s->data.lock();
    auto& store = std::get<TaskStore>((*lock)->store);
    auto copy = store.tasks;
    // Claiming the task by hand gives it the running status without starting an agent.
    claim_task(copy[0], kNow);
    ASSERT_TRUE(save_task_store(store, std::move(copy)));
  }
  std::string file = qm::test::read_text(f.store_path);
  TaskInput edit = once;
  edit.id = a;
  // This time is later than the clock's kNow + 60, so the edit is valid apart from the run in
  // progress.
  edit.next_at = kNow + 600;
  EXPECT_EQ(error_of(scheduled_tasks_save(*s, edit)), "Wait for the current run to finish before editing.");
  // "restart" is no supported action, yet it gets the same answer: the running check comes before
  // the check of the action's name.
  for (const char* action : {"run", "resume", "delete", "restart"})
    EXPECT_EQ(error_of(scheduled_tasks_action(*s, a, action)),
              "Wait for the current run to finish before changing this task.")
        << action;
  EXPECT_EQ(error_of(scheduled_tasks_delete_project(*s, "p1")),
            "Wait for this project's scheduled run to finish before deleting it.");
  EXPECT_EQ(qm::test::read_text(f.store_path), file);
  // Pausing is the one action accepted here during a run, and it leaves the status at running.
  ASSERT_TRUE(scheduled_tasks_action(*s, a, "pause"));
  EXPECT_EQ(tasks_of(*s)[0].status, "running");

  // Deleting another project's tasks, and a project without tasks.
  ASSERT_TRUE(scheduled_tasks_delete_project(*s, "p2"));
  ASSERT_TRUE(scheduled_tasks_delete_project(*s, "none"));
  EXPECT_EQ(tasks_of(*s).size(), 1u);
  // The old time, kNow + 60, is no longer in the future on the moved clock, so saving this input
  // again needs a later one.
  other.next_at = kNow + 600;
  ASSERT_TRUE(scheduled_tasks_save(*s, other));
  // With the p2 task deleted earlier, the newly saved one takes index 1 behind the running task.
  ASSERT_TRUE(scheduled_tasks_action(*s, *tasks_of(*s)[1].id, "delete"));
  EXPECT_EQ(tasks_of(*s).size(), 1u);
}

TEST(TaskCommands, StartUpFailureAndBrokenMark) {
  StoreFixture f;
  auto owner = f.open();
  // Opening over a store that is already owned still gives a scheduler; it is the commands that
  // report the failure. The first scheduler has to stay alive for this.
  auto second = f.open();
  const std::string owned = "Scheduled tasks are owned by another Quillmere instance. Close it and reopen this app.";
  EXPECT_EQ(error_of(scheduled_tasks_list(*second)), owned);
  EXPECT_EQ(error_of(scheduled_tasks_action(*second, "x", "run")), owned);
  EXPECT_EQ(error_of(scheduled_tasks_delete_project(*second, "p")), owned);

  // A holder that faults leaves the state broken.
  try {
    // The throw unwinds through the lock's holder, and commands afterwards answer "busy" instead
    // of working on state that may be half changed.
    auto lock = owner->data.lock();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(scheduled_tasks_list(*owner)), "Scheduled tasks are busy");
}

}  // namespace
}  // namespace qm::calendar::test
