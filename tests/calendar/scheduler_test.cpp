// The scheduler on a virtual clock: choice, claim, the run of a fake agent in
// real git repositories, the outcome table and the change lines.
#include <fcntl.h>
#include <sys/stat.h>
#include "calendar/run_changes.h"
#include "calendar_test_support.h"
#include "core/unicode_text.h"
#include "git/git_test_support.h"
#include "support/stderr_capture.h"

namespace qm::calendar::test {
namespace {

// A native agent that records argv, stdin, cwd and one variable, runs an
// optional script in its folder and prints a canned answer.
struct FakeAgent {
  qm::test::TempDir dir;
  fs::path program = dir / "quillmere-agent";
  FakeAgent() {
    // Each argument goes on its own line of argv. The action script is sourced, so its commands
    // act in the agent's own process and working folder. The answer and exit code are read from
    // files at run time, so a test can change them between ticks. The folder's path sits inside
    // single quotes and must not contain one itself.
    qm::test::write_executable(program,
                         "#!/bin/sh\n"
                         "d='" + dir.path().string() + "'\n"
                         "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                         "cat > \"$d/stdin\"\n"
                         "pwd -P > \"$d/cwd\"\n"
                         "printf '%s' \"$QUILLMERE_AGENT_API_KEY\" > \"$d/key\"\n"
                         "[ -f \"$d/action.sh\" ] && . \"$d/action.sh\"\n"
                         "cat \"$d/answer\"\n"
                         "exit $(cat \"$d/exit\")\n", fs::perms::owner_all);
    // The script reads both files on every run, so they must exist before the first one.
    answer(R"({"output":"done","success":true})", 0);
  }
  void answer(const std::string& text, int code) const {
    qm::test::write_text(dir / "answer", text);
    qm::test::write_text(dir / "exit", std::to_string(code));
  }
  void action(const std::string& script) const { qm::test::write_text(dir / "action.sh", script); }
  std::string read(const std::string& name) const { return qm::test::read_text(dir / name); }
  AgentLaunch launch() const {
    AgentLaunch l;
    // The closure holds its own copy of the path and does not refer to this object.
    l.resolve_agent_runner = [p = program.string()]() -> Result<AgentRunner> {
      return AgentRunner{p, p, "quillmere-agent", {}};
    };
    l.agent_launch_env = [](const std::string&, const std::vector<std::string>&) -> Result<LaunchEnv> {
      return LaunchEnv{{"QUILLMERE_AGENT_API_KEY", "sk-test"}};
    };
    return l;
  }
};

struct RunFixture : StoreFixture {
  FakeAgent agent;
  // Members are initialised in order of declaration: the agent must stand before the scheduler,
  // since its launch is used here.
  std::unique_ptr<Scheduler> s = open(agent.launch());

  // Returns the id of the last task in the list, which is the right one only for a new task; an
  // edit keeps its place.
  std::string add(TaskInput in) {
    EXPECT_TRUE(scheduled_tasks_save(*s, std::move(in)));
    return *tasks_of(*s).back().id;
  }
  // Returns a copy, which later ticks do not update. The id must exist, because the lookup is
  // dereferenced unchecked.
  Task task(const std::string& id) {
    auto tasks = tasks_of(*s);
    return *find_task(tasks, id);
  }
};

TEST(SchedulerChoice, OrderAndEligibility) {
  // The tasks share one id, which does not matter here because the choice is reported as a
  // position.
  auto t = [](uint64_t next_at, bool enabled, bool requested, std::string status = "scheduled") {
    Task task = stored_task("x", "/p");
    task.next_at = next_at;
    task.enabled = enabled;
    task.requested = requested;
    task.status = std::move(status);
    return task;
  };
  VirtualClock clock;
  struct Case {
    const char* what;
    std::vector<Task> tasks;
    // Position in tasks, or nullopt when no task may start.
    std::optional<size_t> chosen;
  } cases[] = {
      {"nothing due", {t(kNow + 1, true, false), t(kNow - 1, false, false)}, std::nullopt},
      {"earliest due", {t(kNow, true, false), t(kNow - 5, true, false)}, 1},
      {"tie goes to the earlier place", {t(kNow - 5, true, false), t(kNow - 5, true, false)}, 0},
      {"requested first, disabled and not due", {t(kNow - 9, true, false), t(kNow + 999, false, true)}, 1},
      {"requested by time", {t(kNow + 9, false, true), t(kNow + 5, false, true)}, 1},
      {"running never", {t(kNow - 9, true, true, "running"), t(kNow, true, false)}, 1},
  };
  // A task due exactly at kNow may run, one at kNow + 1 may not. A request outranks the schedule:
  // the disabled task at kNow + 999 beats the one nine seconds overdue. Between two requests the
  // earlier time wins, kNow + 5 before kNow + 9. A running task is passed over even when it is
  // requested.
  for (const auto& c : cases) EXPECT_EQ(next_due_task(c.tasks, clock.fn()), c.chosen) << c.what;
}

TEST(SchedulerOutcome, Table) {
  std::string long_text;
  // Each character takes two bytes in UTF-8, so the text is 20,000 characters but 40,000 bytes
  // long.
  for (int i = 0; i < 20000; ++i) long_text += "\u00e9";
  struct Case {
    bool exit_ok;
    std::string out;
    bool success;
    std::string text;
  } cases[] = {
      {true, "   {\"output\":\"done\",\"success\":true}\n", true, "done"},
      {false, "{\"output\":\"done\",\"success\":true}", false, "done"},
      {true, "working...\n{\"output\":\"done\",\"success\":true}", false,
       "The agent did not return a completed result. Check AI providers before retrying."},
      {true, "{\"success\":false}", false, "The agent run failed."},
      {true, "{\"output\":7,\"success\":true}", true, ""},
      {true, "{\"output\":\"x\",\"success\":\"true\"}", false, "x"},
      {true, "{\"a\":1}{\"b\":2}", false,
       "The agent did not return a completed result. Check AI providers before retrying."},
      {true, std::string(129, '[') + std::string(129, ']'), false,
       "The agent did not return a completed result. Check AI providers before retrying."},
      {true, std::string(128, '[') + std::string(128, ']'), false, "The agent run failed."},
  };
  // Success needs both a clean exit and a boolean true; the string "true" does not count. White
  // space around the object is accepted, but a line of other text before it or a second object
  // after it is not. An output that is no string gives empty text without spoiling the success.
  // Nesting is read up to 128 levels: at 129 the answer counts as not completed, while 128
  // brackets parse and merely lack a success.
  for (const auto& c : cases) {
    auto o = read_run_outcome(c.exit_ok, c.out);
    EXPECT_EQ(o.success, c.success) << c.out.substr(0, 60);
    EXPECT_EQ(o.text, c.text) << c.out.substr(0, 60);
  }
  auto cut = read_run_outcome(true, nlohmann::json{{"output", long_text}, {"success", true}}.dump());
  // The limit counts characters, not bytes: 16,000 characters of two bytes each make 32,000 bytes,
  // and no character is split.
  EXPECT_EQ(cut.text, long_text.substr(0, 32000));
}

TEST(SchedulerRun, RequestedRunOfAPausedTaskInARepository) {
  RunFixture f;
  git::test::TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "two\n");
  repo.git({"add", "a.txt", "b.txt"});
  repo.git({"commit", "-q", "-m", "files"});
  repo.write("a.txt", "changed before\n");  // modified before, left alone
  repo.write("b.txt", "changed before\n");  // modified before, reverted by the run
  qm::test::TempDir links;
  // The task is given this link, while the agent's working folder is later compared with the
  // canonical path of the repository.
  fs::create_directory_symlink(repo.top, links / "project");

  TaskInput in = input_in(links / "project");
  in.prompt = "  Say \"hi\"\tand caf\u00e9 \u2603 \n";
  in.interval_minutes = 15;
  std::string id = f.add(in);
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "pause"));
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  // Three new paths in two places, plus a checkout that makes b.txt clean again. The file a.txt is
  // left as it was, so it must not show up among the run's changes.
  f.agent.action("mkdir dir; echo x > dir/f; echo n > new.txt; git checkout -q -- b.txt\n");
  f.agent.answer("{\"output\":\"all done\",\"success\":true}\n", 0);
  // Still before the task's time of kNow + 60, so only the request can start it.
  f.clock.value->store(kNow + 7);
  scheduler_tick(*f.s);

  std::string argv_text = f.agent.read("argv");
  std::vector<std::string> argv;
  for (auto piece : split_unicode_white_space(argv_text)) argv.emplace_back(piece);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "--sidecar");
  EXPECT_EQ(argv[1], "--scheduled");
  EXPECT_EQ(argv[2], "--session-id");
  EXPECT_EQ(argv[3].size(), 36u);
  // Position 14 of a UUID's text, after 8 digits, a hyphen, 4 digits and a hyphen, holds the
  // version; 4 is the random kind.
  EXPECT_EQ(argv[3][14], '4');
  // The prompt's outer white space was trimmed when it was saved. The inner tab arrives as a JSON
  // escape, the accented letter and the snowman as plain UTF-8, and a newline ends the message.
  EXPECT_EQ(f.agent.read("stdin"), "{\"content\":\"Say \\\"hi\\\"\\tand caf\u00e9 \u2603\",\"type\":\"prompt\"}\n");
  EXPECT_EQ(f.agent.read("cwd"), fs::canonical(repo.top).string() + "\n");
  EXPECT_EQ(f.agent.read("key"), "sk-test");

  Task t = f.task(id);
  EXPECT_EQ(t.status, "succeeded");
  EXPECT_EQ(t.output, "all done");
  // The prefix "--" marks a path that was modified before the run and is clean after it. The new
  // folder is a single line, without the file inside it.
  EXPECT_EQ(t.changes, (std::vector<std::string>{"-- b.txt", "?? dir/", "?? new.txt"}));
  EXPECT_FALSE(t.enabled);
  EXPECT_FALSE(t.requested);
  EXPECT_EQ(t.last_run, kNow + 7);
  // The next time counts from the moment of the claim, not from the old schedule: 7 + 900 gives
  // kNow + 907, where the old time plus the interval would give kNow + 960. It moves on even
  // though the task stays paused.
  EXPECT_EQ(t.next_at, kNow + 7 + 15 * 60);
  EXPECT_EQ(qm::test::read_text(f.store_path), tasks_file_text(tasks_of(*f.s)));
}

TEST(SchedulerRun, OtherRuns) {
  RunFixture f;
  qm::test::TempDir plain;  // outside git
  std::string id = f.add(input_in(plain.path()));
  f.clock.value->store(kNow + 60);

  // Exit 1 with a long text: failed, the text cut, no change list outside git.
  f.agent.answer(nlohmann::json{{"output", std::string(20000, 'z')}, {"success", true}}.dump(), 1);
  scheduler_tick(*f.s);
  Task t = f.task(id);
  EXPECT_EQ(t.status, "failed");
  // The agent's own text is kept for a failed run too, cut to the same 16,000 characters.
  EXPECT_EQ(t.output, std::string(16000, 'z'));
  // Unset, which differs from an empty list: outside git there is nothing to compare.
  EXPECT_FALSE(t.changes);
  EXPECT_FALSE(t.enabled);  // a one-time task

  // A progress line first.
  f.agent.answer("thinking\n{\"output\":\"done\",\"success\":true}", 0);
  // The first run disabled this one-time task, so it needs a request to run again.
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  scheduler_tick(*f.s);
  EXPECT_EQ(f.task(id).output, "The agent did not return a completed result. Check AI providers before retrying.");

  // Codex gets its flag last.
  TaskInput codex = input_in(plain.path());
  codex.agent = "codex";
  codex.id = id;
  // An edit needs a future time, and the clock stands at kNow + 60.
  codex.next_at = kNow + 120;
  ASSERT_TRUE(scheduled_tasks_save(*f.s, codex));
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  f.agent.answer("{\"output\":\"ok\",\"success\":true}", 0);
  scheduler_tick(*f.s);
  auto argv = f.agent.read("argv");
  // The fake agent writes one argument per line, so the newlines on both sides show a separate
  // argument in last place.
  EXPECT_TRUE(argv.ends_with("\n--codex\n")) << argv;
  EXPECT_EQ(f.task(id).status, "succeeded");

  // A deleted folder: the sentence, and the agent never starts.
  fs::remove(f.agent.dir / "argv");
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  // Removed only after the request was accepted, so the folder goes missing between the request
  // and the tick.
  fs::remove_all(plain.path());
  scheduler_tick(*f.s);
  EXPECT_EQ(f.task(id).output, "The scheduled project's folder is no longer available.");
  EXPECT_EQ(f.task(id).status, "failed");
  // The script writes argv before anything else, and the earlier copy was removed, so its absence
  // proves that no agent started.
  EXPECT_FALSE(fs::exists(f.agent.dir / "argv"));
}

TEST(SchedulerRun, TimeLimit) {
  StoreFixture store;
  FakeAgent agent;
  SchedulerOptions options = store.options(agent.launch());
  // Short enough for a test, against a sleep of 30 seconds. The stored sentence still speaks of 30
  // minutes because its text is fixed.
  options.run_limit = std::chrono::milliseconds(300);
  Scheduler s(open_task_store(store.store_path), options);
  qm::test::TempDir plain;
  ASSERT_TRUE(scheduled_tasks_save(s, input_in(plain.path())));
  std::string id = *tasks_of(s)[0].id;
  ASSERT_TRUE(scheduled_tasks_action(s, id, "run"));
  // The exec replaces the agent's shell with sleep, so the process that overruns the limit is the
  // agent itself and not a child of it.
  agent.action("exec sleep 30\n");
  qm::test::capture_stderr();
  scheduler_tick(s);
  std::string err = qm::test::captured_stderr();
  Task t = tasks_of(s)[0];
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.output, "The scheduled run exceeded its 30-minute limit or could not finish.");
  EXPECT_NE(err.find("[scheduler] Run failed: CLI timed out."), std::string::npos) << err;
}

TEST(SchedulerRun, ManyChangesAreSummarised) {
  RunFixture f;
  git::test::TestRepo repo;
  std::string id = f.add(input_in(repo.top));
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  // The -w option pads the numbers to equal width, so f000 to f249 sort in number order. That
  // makes 250 untracked files.
  f.agent.action("for i in $(seq -w 0 249); do : > f$i.txt; done\n");
  scheduler_tick(*f.s);
  Task t = f.task(id);
  ASSERT_TRUE(t.changes);
  // 200 listed paths and one closing line for the other 250 - 200 = 50.
  ASSERT_EQ(t.changes->size(), 201u);
  EXPECT_EQ((*t.changes)[0], "?? f000.txt");
  EXPECT_EQ((*t.changes)[199], "?? f199.txt");
  EXPECT_EQ((*t.changes)[200], "\u2026 and 50 more");
}

TEST(SchedulerRun, ResultKeptUntilItCanBeSaved) {
  RunFixture f;
  qm::test::TempDir plain;
  std::string id = f.add(input_in(plain.path()));
  ASSERT_TRUE(scheduled_tasks_action(*f.s, id, "run"));
  // The store path turns into a folder during the run.
  f.agent.action("rm -f '" + f.store_path.string() + "'; mkdir '" + f.store_path.string() + "'\n");
  qm::test::capture_stderr();
  scheduler_tick(*f.s);
  std::string err = qm::test::captured_stderr();
  EXPECT_NE(err.find("[scheduler] Cannot save result: "), std::string::npos) << err;
  // The result could not be written, so the list still shows the state from the claim, in step
  // with the last good save.
  EXPECT_EQ(f.task(id).status, "running");
  // Without the action script, no further run could put the folder back in the store's place.
  fs::remove(f.agent.dir / "action.sh");
  fs::remove(f.store_path);
  scheduler_tick(*f.s);
  // A running task is never chosen to start, so this result can only be the one held back from the
  // first tick.
  EXPECT_EQ(f.task(id).status, "succeeded");
  EXPECT_EQ(f.task(id).output, "done");
  EXPECT_EQ(qm::test::read_text(f.store_path), tasks_file_text(tasks_of(*f.s)));
}

TEST(RunChanges, LinesFromRealRepositories) {
  git::test::TestRepo repo;
  repo.write("old name.txt", "content\n");
  repo.write("keep.txt", "k\n");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "base"});
  repo.write("keep.txt", "changed\n");
  // keep.txt is already modified at this point, so it has status M in both snapshots.
  auto before = snapshot_run_changes(repo.top);
  ASSERT_TRUE(before);
  // git mv stages the move, so it is reported as one rename under the new name.
  repo.git({"mv", "old name.txt", "new name.txt"});
  repo.write("sub dir/x y.txt", "x\n");
  repo.write("keep.txt", "changed again\n");
  // Make sure the time differs even on a coarse clock.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  // Sets the modification time to one second after the epoch and leaves the access time alone. The
  // status of keep.txt is the same in both snapshots, so the line "M keep.txt" depends on more
  // than the status.
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo.top / "keep.txt").c_str(), times, 0), 0);
  auto after = snapshot_run_changes(repo.top);
  ASSERT_TRUE(after);
  EXPECT_EQ(summarize_run_changes(*before, *after),
            (std::vector<std::string>{"M keep.txt", "R new name.txt", "?? sub dir/"}));
  // The working tree is still dirty, but equal snapshots give no lines: only differences count.
  EXPECT_TRUE(summarize_run_changes(*after, *after).empty());
  qm::test::TempDir plain;
  EXPECT_FALSE(snapshot_run_changes(plain.path()));
}

}  // namespace
}  // namespace qm::calendar::test
