// The task records, their rules and the store file.
#include <sys/stat.h>

#include "calendar_test_support.h"
#include "core/strict_json.h"

namespace qm::calendar::test {
namespace {

TEST(TaskRules, CheckTaskScheduleRefusesBadInput) {
  qm::test::TempDir dir;
  qm::test::write_text(dir / "file.txt", "x");
  struct Case {
    const char* what;
    // Spoils one field of an otherwise valid input, so the refusal can be put down to that field's
    // rule.
    std::function<void(TaskInput&)> change;
    const char* message;
  } cases[] = {
      {"spaces title", [](TaskInput& i) { i.title = "   \t "; },
       "A title (up to 200 bytes) and instructions (up to 20,000 bytes) are required."},
      {"NBSP title", [](TaskInput& i) { i.title = "\u00a0\u3000"; },
       "A title (up to 200 bytes) and instructions (up to 20,000 bytes) are required."},
      {"201-byte title", [](TaskInput& i) { i.title = std::string(201, 'a'); },
       "A title (up to 200 bytes) and instructions (up to 20,000 bytes) are required."},
      {"no project", [](TaskInput& i) { i.project_id = ""; }, "Choose a project."},
      {"Codex", [](TaskInput& i) { i.agent = "Codex"; }, "Choose a supported agent."},
      {"interval 0", [](TaskInput& i) { i.interval_minutes = 0; },
       "The interval must be between 1 and 525,600 minutes."},
      {"interval 525601", [](TaskInput& i) { i.interval_minutes = 525601; },
       "The interval must be between 1 and 525,600 minutes."},
      {"nextAt now", [](TaskInput& i) { i.next_at = kNow; }, "Choose a future start time within ten years."},
      {"beyond ten years", [](TaskInput& i) { i.next_at = kNow + 315360001; },
       "Choose a future start time within ten years."},
      {"time ceiling", [](TaskInput& i) { i.next_at = 253402300800ULL; }, "Invalid scheduled time or project folder."},
      {"relative folder", [](TaskInput& i) { i.root_path = "projects/a"; }, "Invalid scheduled time or project folder."},
      {"a file", [&](TaskInput& i) { i.root_path = (dir / "file.txt").string(); },
       "The project must have an existing absolute folder path."},
      {"missing folder", [&](TaskInput& i) { i.root_path = (dir / "gone").string(); },
       "The project must have an existing absolute folder path."},
  };
  // The numbers sit just past each limit: 201 bytes against 200, 525,601 minutes against 525,600,
  // and ten years plus one second, where ten years are 10 x 365 x 86,400 = 315,360,000 seconds. A
  // start time equal to now is refused too. The time ceiling has a message of its own, so it is
  // tested before the ten-year range. No-break and ideographic spaces count as blank in a title.
  for (const auto& c : cases) {
    TaskInput in = input_in(dir.path());
    c.change(in);
    auto checked = check_task_schedule(in, kNow);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().message, c.message) << c.what;
  }
}

TEST(TaskRules, CheckTaskScheduleTrimsAndCanonicalises) {
  qm::test::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real" / "sub", dir / "link");
  TaskInput in = input_in(dir / "link");
  // With its outer white space the title has 205 bytes: 3 in front, 200 of text and 2 behind. It
  // passes only because trimming comes before the length check.
  in.title = "\u00a0 " + std::string(100, 'x') + std::string(50, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \n";
  in.prompt = "\tdo it\u2003";
  // This time and the interval below are the largest accepted values.
  in.next_at = kNow + 315360000;
  in.interval_minutes = 525600;
  ASSERT_TRUE(check_task_schedule(in, kNow));
  EXPECT_EQ(in.title.size(), 200u);  // 150 one-byte + 25 two-byte characters
  EXPECT_EQ(in.prompt, "do it");
  // The check rewrites its argument: title and prompt are trimmed, and the folder becomes its
  // canonical path with the link resolved. The caller must go on with the changed input.
  EXPECT_EQ(in.root_path, fs::canonical(dir / "real" / "sub").string());
}

TEST(TaskRules, ClaimTask) {
  Task repeating = stored_task("a", "/tmp");
  repeating.interval_minutes = 30;
  // Far in the past, to show that missed turns are not made up one by one.
  repeating.next_at = 5;
  repeating.requested = true;
  repeating.output = "old";
  repeating.changes = std::vector<std::string>{"M x"};
  claim_task(repeating, kNow);
  // One interval after the claim: 30 x 60 = 1,800 seconds, whatever the old time was.
  EXPECT_EQ(repeating.next_at, kNow + 1800);
  EXPECT_TRUE(repeating.enabled);
  EXPECT_FALSE(repeating.requested);
  EXPECT_EQ(repeating.status, "running");
  EXPECT_EQ(repeating.last_run, kNow);
  // A claim clears the previous run's output and changes, so old results do not stand beside the
  // new run's status.
  EXPECT_EQ(repeating.output, "");
  EXPECT_FALSE(repeating.changes);

  Task once = stored_task("b", "/tmp");
  claim_task(once, kNow);
  // Without an interval the time stays as it was, and disabling the task is what keeps it from
  // running again.
  EXPECT_EQ(once.next_at, kNow + 60);
  EXPECT_FALSE(once.enabled);
}

TEST(TaskStoreFile, FileFormKeyOrderAndMode) {
  StoreFixture f;
  auto opened = open_task_store(f.store_path);
  ASSERT_TRUE(opened) << opened.error().message;
  // A first open creates only the lock file.
  EXPECT_FALSE(fs::exists(f.store_path));
  EXPECT_TRUE(fs::exists(f.store_path.parent_path() / "scheduled-tasks.lock"));
  Task t = stored_task("abc", "/srv/p");
  t.interval_minutes = 5;
  // Set but empty, so it is written as []. The last run, in contrast, is unset and written as
  // null.
  t.changes = std::vector<std::string>{};
  ASSERT_TRUE(save_task_store(*opened, {t}));
  std::string text = qm::test::read_text(f.store_path);
  // Compares the exact bytes: the order of the keys, two spaces of indent and no newline at the
  // end.
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"abc\",\n    \"title\": \"Nightly check\",\n    \"prompt\": \"Run the checks\",\n"
            "    \"projectId\": \"p1\",\n    \"projectName\": \"Project\",\n    \"rootPath\": \"/srv/p\",\n"
            "    \"agent\": \"quillmere\",\n    \"nextAt\": 1800000060,\n    \"intervalMinutes\": 5,\n"
            "    \"enabled\": true,\n    \"requested\": false,\n    \"status\": \"scheduled\",\n"
            "    \"lastRun\": null,\n    \"output\": \"\",\n    \"changes\": []\n  }\n]");
  // Readable and writable by the owner alone.
  EXPECT_EQ(qm::test::mode_of(f.store_path), 0600u);
  // Saving no tasks leaves a file with an empty array; it does not remove the file.
  ASSERT_TRUE(save_task_store(*opened, {}));
  EXPECT_EQ(qm::test::read_text(f.store_path), "[]");
}

TEST(TaskStoreFile, RefusedFilesAreLeftAlone) {
  // One valid record as text, from which the cases below are built by changing a single thing.
  std::string task_text = tasks_to_json({stored_task("a", "/p")})[0].dump();
  // The value is JSON text, so a string must bring its own quotes. The ordered type keeps the
  // record's keys in their places.
  auto with = [&](const std::string& key, const std::string& value) {
    auto j = nlohmann::ordered_json::parse(task_text);
    j[key] = nlohmann::ordered_json::parse(value);
    return j.dump();
  };
  auto without = [&](const std::string& key) {
    auto j = nlohmann::ordered_json::parse(task_text);
    j.erase(key);
    return j.dump();
  };
  std::string hundred_one = "[";
  // Each copy gets an id of its own, t0 to t100, so the file breaks the count rule and not the one
  // against equal ids.
  for (int i = 0; i < 101; ++i) hundred_one += (i ? "," : "") + with("id", "\"t" + std::to_string(i) + "\"");
  hundred_one += "]";
  // The duplicate field is made by cutting off the closing brace and appending a second id as
  // text, since a JSON object in memory holds each key once. The id limit is 100 bytes and the
  // output limit 100,000, each passed by one. Some rules from saving a task hold at open as well,
  // such as the supported agents.
  struct Case {
    std::string text;
    std::string message;  // a prefix
  } cases[] = {
      {"", "Cannot read scheduled tasks: "},
      {"[" + task_text.substr(0, task_text.size() - 1) + ",\"id\":\"b\"}]", "Cannot read scheduled tasks: duplicate field"},
      {"[" + without("output") + "]", "Cannot read scheduled tasks: missing field `output`"},
      {"[" + without("enabled") + "]", "Cannot read scheduled tasks: missing field `enabled`"},
      {hundred_one, "Too many saved scheduled tasks."},
      {"[" + with("id", "null") + "]", "Invalid saved scheduled task ID"},
      {"[" + with("id", "\"\"") + "]", "Invalid saved scheduled task ID"},
      {"[" + with("id", "\"" + std::string(101, 'i') + "\"") + "]", "Invalid saved scheduled task ID"},
      {"[" + task_text + "," + task_text + "]", "Invalid saved scheduled task state."},
      {"[" + with("status", "\"paused\"") + "]", "Invalid saved scheduled task state."},
      {"[" + with("output", "\"" + std::string(100001, 'o') + "\"") + "]", "Invalid saved scheduled task state."},
      {"[" + with("agent", "\"Codex\"") + "]", "Choose a supported agent."},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    fs::create_directories(f.store_path.parent_path());
    qm::test::write_text(f.store_path, c.text);
    auto opened = open_task_store(f.store_path);
    ASSERT_FALSE(opened) << c.message;
    // Finding the message at position 0 makes this a prefix test, which leaves the parser's own
    // details open.
    EXPECT_EQ(opened.error().message.rfind(c.message, 0), 0u) << opened.error().message;
    EXPECT_EQ(qm::test::read_text(f.store_path), c.text);
    // The lock was let go: a later open gets the same answer, not the ownership sentence.
    EXPECT_EQ(open_task_store(f.store_path).error().message, opened.error().message);
  }
  // Optional keys may be missing; a past time and a missing folder are fine at open.
  StoreFixture f;
  fs::create_directories(f.store_path.parent_path());
  auto j = nlohmann::ordered_json::parse(without("lastRun"));
  j["nextAt"] = 1;
  j["rootPath"] = "/nowhere/at/all";
  qm::test::write_text(f.store_path, "[" + j.dump() + "]");
  auto opened = open_task_store(f.store_path);
  ASSERT_TRUE(opened) << opened.error().message;
  // A missing lastRun reads as no run yet, whereas a missing output or enabled is refused above.
  EXPECT_FALSE(opened->tasks[0].last_run);
}

TEST(TaskStoreFile, SizeLimit) {
  StoreFixture f;
  fs::create_directories(f.store_path.parent_path());
  // Exactly 32 MiB: two brackets and 33,554,430 spaces. Spaces after the array keep the JSON
  // valid, so size is the only thing being tested.
  std::string body = "[]" + std::string(33554432 - 2, ' ');
  qm::test::write_text(f.store_path, body);
  {
    // The store must be closed at the end of this block; otherwise the next open would report the
    // owner instead of the size.
    auto opened = open_task_store(f.store_path);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->tasks.empty());
  }
  // One byte over the limit.
  qm::test::write_text(f.store_path, body + " ");
  auto opened = open_task_store(f.store_path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "The scheduled task store exceeds its size limit.");
}

TEST(TaskStoreFile, SecondOwnerIsRefused) {
  StoreFixture f;
  // Kept alive, since the ownership lasts as long as this store does. The second open is refused
  // even within the same process.
  auto first = open_task_store(f.store_path);
  ASSERT_TRUE(first);
  auto second = open_task_store(f.store_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "Scheduled tasks are owned by another Quillmere instance. Close it and reopen this app.");
}

TEST(TaskStoreFile, RunningTasksAreRepairedAndStaleTempFilesRemoved) {
  StoreFixture f;
  Task running = stored_task("r", "/p");
  claim_task(running, kNow - 100);
  // Set after the claim on purpose: with the interval in place, claiming would have moved next_at
  // to kNow + 500.
  running.interval_minutes = 10;
  running.next_at = 77;
  running.changes = std::vector<std::string>{"M a"};
  Task other = stored_task("o", "/p");
  // Saved with the status running, as a program that ended in the middle of a run would leave it.
  f.write_store({running, other});
  auto dir = f.store_path.parent_path();
  // Named with a UUID between the stem and the ending, and removed at open. The second file has
  // the same stem and ending but no UUID, and it must stay.
  qm::test::write_text(dir / "scheduled-tasks.0b6c2d1e-1f00-4a3b-9c8d-7e6f5a4b3c2d.tmp", "half");
  qm::test::write_text(dir / "scheduled-tasks.notes.tmp", "kept");
  auto opened = open_task_store(f.store_path);
  ASSERT_TRUE(opened) << opened.error().message;
  const Task& t = opened->tasks[0];
  EXPECT_EQ(t.status, "interrupted");
  EXPECT_FALSE(t.enabled);
  EXPECT_FALSE(t.requested);
  EXPECT_EQ(t.output, kInterruptedOutput);
  // The repair replaces status and output and leaves the task disabled and not requested. The
  // planned time, the last run and its changes are kept.
  EXPECT_EQ(t.next_at, 77u);
  EXPECT_EQ(t.last_run, kNow - 100);
  EXPECT_EQ(t.changes, std::vector<std::string>{"M a"});
  EXPECT_EQ(opened->tasks[1].status, "scheduled");
  // The repaired list is written back during the open, not merely held in memory.
  EXPECT_EQ(qm::test::read_text(f.store_path), tasks_file_text(opened->tasks));
  EXPECT_FALSE(fs::exists(dir / "scheduled-tasks.0b6c2d1e-1f00-4a3b-9c8d-7e6f5a4b3c2d.tmp"));
  EXPECT_TRUE(fs::exists(dir / "scheduled-tasks.notes.tmp"));
}

TEST(TaskStoreFile, FailedSaveChangesNeitherFileNorList) {
  StoreFixture f;
  auto opened = open_task_store(f.store_path);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(save_task_store(*opened, {stored_task("a", "/p")}));
  std::string before = qm::test::read_text(f.store_path);
  // A folder where the file goes: the rename fails.
  fs::remove(f.store_path);
  fs::create_directory(f.store_path);
  // Tries to add a second task, so a list changed too early would show up as size 2.
  auto saved = save_task_store(*opened, {stored_task("a", "/p"), stored_task("b", "/p")});
  ASSERT_FALSE(saved);
  // The message carries the system's own error number.
  EXPECT_NE(saved.error().message.find("(os error "), std::string::npos) << saved.error().message;
  EXPECT_EQ(opened->tasks.size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.store_path.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the folder standing in for the store and the lock file remain, so the failed save cleaned
  // up its temporary file. The names are sorted because a directory is listed in no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"scheduled-tasks.json", "scheduled-tasks.lock"}));
  EXPECT_TRUE(fs::is_directory(f.store_path));
  fs::remove(f.store_path);
  // A failed save does not spoil the open store: once the path is free, the same object saves
  // again and gives the same bytes as before.
  ASSERT_TRUE(save_task_store(*opened, opened->tasks));
  EXPECT_EQ(qm::test::read_text(f.store_path), before);
}

}  // namespace
}  // namespace qm::calendar::test
