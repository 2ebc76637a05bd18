/*
 * Supplies the calendar tests with valid task inputs, stored tasks and a scheduler whose time is a
 * number the test sets. StoreFixture ties these together: it opens the store at a path in its own
 * temporary folder and passes the clock and the agent launch in through the options.
 */
#pragma once
// Shared fixtures of the calendar tests: a store folder, task builders and a
// scheduler on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "calendar/scheduler.h"
#include "calendar/task_commands.h"
#include "framework/json.h"
#include "support/test_support.h"

namespace qm::calendar::test {
namespace fs = std::filesystem;

inline constexpr uint64_t kNow = 1'800'000'000;

inline TaskInput input_in(const fs::path& folder, std::string title = "Nightly check") {
  TaskInput in;
  in.title = std::move(title);
  in.prompt = "Run the checks";
  in.project_id = "p1";
  in.project_name = "Project";
  in.root_path = folder.string();
  in.agent = "quillmere";
  in.next_at = kNow + 60;
  return in;
}

inline Task stored_task(std::string id, const fs::path& folder) {
  Task t;
  static_cast<TaskInput&>(t) = input_in(folder);
  t.id = std::move(id);
  return t;
}

struct VirtualClock {
  // Shared, because each closure from fn holds its own reference: a store through value reaches
  // schedulers that are already open.
  std::shared_ptr<std::atomic<uint64_t>> value = std::make_shared<std::atomic<uint64_t>>(kNow);
  std::function<uint64_t()> fn() const {
    return [v = value] { return v->load(); };
  }
};

// A store folder with helpers to open a scheduler over it.
struct StoreFixture {
  qm::test::TempDir dir;
  fs::path store_path = dir / "data" / "scheduled-tasks.json";
  VirtualClock clock;

  SchedulerOptions options(AgentLaunch launch = default_agent_launch()) const {
    SchedulerOptions o;
    o.now = clock.fn();
    o.launch = std::move(launch);
    return o;
  }
  std::unique_ptr<Scheduler> open(AgentLaunch launch = default_agent_launch()) const {
    return std::make_unique<Scheduler>(open_task_store(store_path), options(std::move(launch)));
  }
  // Writes the file directly instead of through an open store, so call it before opening one.
  void write_store(const std::vector<Task>& tasks) const {
    fs::create_directories(store_path.parent_path());
    qm::test::write_text(store_path, tasks_file_text(tasks));
  }
};

// Returns a copy and drops the lock on return, so the caller can go on to commands.
inline std::vector<Task> tasks_of(Scheduler& s) {
  auto lock = s.data.lock();
  EXPECT_TRUE(lock.has_value());
  return std::get<TaskStore>((*lock)->store).tasks;
}

}  // namespace qm::calendar::test
