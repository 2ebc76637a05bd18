#pragma once
// Scheduled tasks as stored: the page's input, the stored record, the rules
// every stored task keeps, and the store file with its lock. The list is read
// once at open and then kept in memory; a change becomes the list only after
// it was written to disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "platform/file_lock.h"

namespace qm::calendar {

inline constexpr size_t kMaxTasks = 100;
inline constexpr size_t kMaxStoredOutput = 100000;
inline constexpr uint64_t kStoreSizeLimit = 33554432;
inline constexpr uint64_t kTimeCeiling = 253402300800ULL;  // 10000-01-01T00:00:00Z
inline constexpr uint64_t kMaxIntervalMinutes = 525600;
inline constexpr uint64_t kMaxLeadSeconds = 315360000;  // 3,650 days

inline constexpr std::string_view kInterruptedOutput =
    "Quillmere stopped during this run. Check the project before running it again.";

struct TaskInput {
  std::optional<std::string> id;
  std::string title;
  std::string prompt;
  std::string project_id;
  std::string project_name;
  std::string root_path;
  std::string agent;
  uint64_t next_at = 0;
  std::optional<uint64_t> interval_minutes;
};

struct Task : TaskInput {
  bool enabled = true;
  bool requested = false;
  std::string status = "scheduled";
  std::optional<uint64_t> last_run;
  std::string output;
  std::optional<std::vector<std::string>> changes;
};

// Reads an input object: keys in any order, unknown keys ignored, a required
// key missing or of the wrong type refuses it (a repeated key is refused by
// the strict reader before this).
Result<TaskInput> read_task_input(const fw::json& value);
Result<Task> read_task(const fw::json& value);
// The record in its declared key order.
fw::json task_to_json(const Task& task);
fw::json tasks_to_json(const std::vector<Task>& tasks);
// The file form: two-space indentation, no final newline.
std::string tasks_file_text(const std::vector<Task>& tasks);

struct TaskStore {
  std::filesystem::path path;
  platform::FileLock lock;
  std::vector<Task> tasks;
};

Result<TaskStore> open_task_store(const std::filesystem::path& path);
// Writes the list; only when that succeeded does it become the store's list.
Status save_task_store(TaskStore& store, std::vector<Task> tasks);

Status validate_task_input(const TaskInput& input);
// Trims, checks, verifies time and folder, canonicalises rootPath.
Status check_task_schedule(TaskInput& input, uint64_t now);
void claim_task(Task& task, uint64_t now);
Task* find_task(std::vector<Task>& tasks, std::string_view id);
const Task* find_task(const std::vector<Task>& tasks, std::string_view id);
inline Task clone_task(const Task& task) { return task; }
bool any_task_running(const std::vector<Task>& tasks);

// The current time in whole Unix seconds (0 before 1970).
uint64_t unix_now();

}  // namespace qm::calendar
