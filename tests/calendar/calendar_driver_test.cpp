// The calendar through quillmere-driver, copied beside a fake native agent.
#include <signal.h>
#include <sys/stat.h>

#include "calendar/scheduled_tasks.h"
#include "git/git_test_support.h"
#include "support/driver_client.h"
#include "support/process_checks.h"
#include "support/test_support.h"

namespace qm::calendar {
namespace {
namespace fs = std::filesystem;
using qm::test::ojson;

// The driver copied into a folder of its own, beside a fake "quillmere-agent".
struct AgentBesideDriver {
  // Must stay the first member: driver and record are built from it, and members are initialised
  // in the order of their declaration.
  qm::test::TempDir bin;
  fs::path driver = bin / "quillmere-driver";
  fs::path record = bin / "record";
  AgentBesideDriver() {
    fs::copy_file(fs::path(QUILLMERE_BUILD_DIR) / "quillmere-driver", driver);
    fs::create_directories(record);
    // Saves its arguments, input, working folder and key, one file each, then sources action.sh if
    // a test has written one. Because it is sourced, an "exec" or "exit" there replaces or ends
    // the agent itself and the success result is never printed; an action that simply returns
    // falls through to it. The cat reads to the end of input, so the run goes on only once the
    // driver closes that pipe.
    qm::test::write_executable(bin / "quillmere-agent",
                         "#!/bin/sh\n"
                         "d='" + record.string() + "'\n"
                         "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                         "cat > \"$d/stdin\"\n"
                         "pwd -P > \"$d/cwd\"\n"
                         "printf '%s' \"$QUILLMERE_AGENT_API_KEY\" > \"$d/key\"\n"
                         "[ -f \"$d/action.sh\" ] && . \"$d/action.sh\"\n"
                         "printf '%s' '{\"output\":\"agent says hi\",\"success\":true}'\n", fs::perms::owner_all);
  }
  // Swaps only the executable, so several drivers started from one box share its folders.
  qm::test::DriverClient::Options options(const qm::test::DriverSandbox& box) const {
    auto o = box.options();
    o.executable = driver.string();
    return o;
  }
};

// A valid input which tests spoil one field at a time. The quotes in the prompt show whether it is
// escaped properly on its way to the agent.
ojson input_for(const fs::path& folder, uint64_t next_at) {
  return ojson{{"title", "Check"},        {"prompt", "Look \"around\""}, {"projectId", "p1"}, {"projectName", "P"},
               {"rootPath", folder.string()}, {"agent", "quillmere"},     {"nextAt", next_at},  {"intervalMinutes", 5}};
}

// A failed call is recorded here but does not stop the caller, since ASSERT cannot be used in a
// function that returns a value.
ojson list(qm::test::DriverClient& d) {
  auto r = d.call("scheduled_tasks_list");
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  return r["ok"];
}

// A FIFO (the test's own) or a link where the store should be: the program
// starts and answers at once, the list says why, and nothing replaces it.
TEST(CalendarDriver, StoreThatIsNoRegularFile) {
  qm::test::DriverSandbox box;
  fs::create_directories(box.folder);
  fs::path store = box.folder / "scheduled-tasks.json";
  fs::path fifo = box.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // lstat, so that a link is reported as a link and not as the FIFO behind it; a missing file
  // gives 0.
  auto kind = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
  };
  // Round 0 puts a FIFO at the store's name, round 1 a link to one. Opening a FIFO to read
  // normally blocks until a writer comes, so the five-second limits below would expose a start or
  // a listing that tried it.
  for (int link = 0; link < 2; ++link) {
    fs::remove(store);
    if (link) {
      fs::create_symlink(fifo, store);
    } else {
      ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    }
    qm::test::DriverClient d(box.options());
    auto answer = d.call("scheduled_tasks_list", ojson::object(), "main", std::chrono::seconds(5));
    EXPECT_EQ(answer["error"], "Cannot read scheduled tasks: " + store.string() +
                                   (link ? " is a symbolic link, which the program does not follow for its own files"
                                         : " is not a regular file"))
        << answer.dump();
    EXPECT_TRUE(d.call("config_read", ojson::object(), "main", std::chrono::seconds(5)).contains("ok"));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(kind(store), link ? static_cast<unsigned>(S_IFLNK) : static_cast<unsigned>(S_IFIFO));
  }
  EXPECT_EQ(kind(fifo), static_cast<unsigned>(S_IFIFO));
}

TEST(CalendarDriver, RefusalsRunKillRepairAndSecondCopy) {
  qm::test::DriverSandbox box;
  AgentBesideDriver agent;
  git::test::TestRepo repo;
  // An hour ahead, so that the schedule does not start the task during the test and the runs seen
  // are the requested ones.
  const uint64_t future = unix_now() + 3600;
  fs::path store = box.folder / "scheduled-tasks.json";
  {
    qm::test::DriverClient d(agent.options(box));
    auto bad = input_for(repo.top, future);
    // Spaces and a no-break space only: not empty in bytes, yet refused as a missing title.
    bad["title"] = " \u00a0 ";
    EXPECT_EQ(d.call("scheduled_tasks_save", {{"input", bad}})["error"],
              "A title (up to 200 bytes) and instructions (up to 20,000 bytes) are required.");
    bad = input_for("relative/folder", future);
    EXPECT_EQ(d.call("scheduled_tasks_save", {{"input", bad}})["error"], "Invalid scheduled time or project folder.");
    // Both refusals came before anything was written, so the store does not exist yet.
    EXPECT_FALSE(fs::exists(store));

    ASSERT_TRUE(d.call("scheduled_tasks_save", {{"input", input_for(repo.top, future)}}).contains("ok"));
    std::string id = list(d)[0]["id"];
    EXPECT_EQ(d.call("scheduled_tasks_action", {{"id", id}, {"action", "Run"}})["error"],
              "Unsupported scheduled task action");
    EXPECT_EQ(qm::test::mode_of(store), 0600u);

    // A requested run with a loopback provider, seen through the list.
    ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                      {"baseUrl", "http://127.0.0.1:9/v1"},
                                                      {"apiKeyEnv", "NO_SUCH_KEY"}}}})["error"], nullptr);
    // Nothing has to listen at the provider's address, because the fake agent never contacts it.
    ASSERT_TRUE(d.call("scheduled_tasks_action", {{"id", id}, {"action", "run"}}).contains("ok"));
    ASSERT_TRUE(qm::test::wait_until([&] { return list(d)[0]["status"] == "succeeded"; }, std::chrono::seconds(20)));
    auto t = list(d)[0];
    EXPECT_EQ(t["output"], "agent says hi");
    EXPECT_EQ(t["changes"], ojson::array());
    EXPECT_EQ(qm::test::read_text(agent.record / "stdin"), "{\"content\":\"Look \\\"around\\\"\",\"type\":\"prompt\"}\n");
    // The configured variable NO_SUCH_KEY is expected to be unset; the run goes ahead with this
    // placeholder as its key.
    EXPECT_EQ(qm::test::read_text(agent.record / "key"), "local");
    // The script's "pwd -P" resolves links, so the expected path has to be canonical too.
    EXPECT_EQ(qm::test::read_text(agent.record / "cwd"), fs::canonical(repo.top).string() + "\n");
    std::string argv = qm::test::read_text(agent.record / "argv");
    EXPECT_EQ(argv.rfind("--sidecar\n--scheduled\n--session-id\n", 0), 0u) << argv;
    // 37 is a 36-character session id, the length of a hyphenated UUID, plus the newline printf
    // adds.
    EXPECT_EQ(argv.size(), std::string("--sidecar\n--scheduled\n--session-id\n").size() + 37) << argv;

    // A second copy on the same folder (its own single-instance folder).
    qm::test::TempDir other_run;
    // A runtime folder is by convention open to its owner alone. Having its own lets the second
    // copy start fully instead of meeting the first one's socket, so that the refusals below come
    // from the ownership of the store.
    fs::permissions(other_run.path(), fs::perms::owner_all, fs::perm_options::replace);
    auto o = agent.options(box);
    o.env.push_back({"XDG_RUNTIME_DIR", other_run.path().string()});
    qm::test::DriverClient second(o);
    const std::string owned = "Scheduled tasks are owned by another Quillmere instance. Close it and reopen this app.";
    EXPECT_EQ(second.call("scheduled_tasks_list")["error"], owned);
    EXPECT_EQ(second.call("scheduled_tasks_delete_project", {{"projectId", "p1"}})["error"], owned);
    EXPECT_EQ(second.finish(), 0);

    // Killed in the middle of a run.
    qm::test::write_text(agent.record / "action.sh", "echo $$ > '" + (agent.record / "started").string() + "'; exec sleep 60\n");
    ASSERT_TRUE(d.call("scheduled_tasks_action", {{"id", id}, {"action", "run"}}).contains("ok"));
    // The shell creates the file before echo fills it, so existence alone is not enough: the
    // number is read from it later. The number stays right after "exec sleep", which keeps the
    // process id.
    ASSERT_TRUE(qm::test::wait_until([&] { return fs::exists(agent.record / "started") && fs::file_size(agent.record / "started") > 0; }, std::chrono::seconds(20)));
    // Taken before the kill, to compare nextAt and lastRun after the restart.
    auto running = list(d)[0];
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(d.call("scheduled_tasks_action", {{"id", id}, {"action", "delete"}})["error"],
              "Wait for the current run to finish before changing this task.");
    // SIGKILL cannot be caught, so the driver gets no chance to record an end and the store still
    // says "running".
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    d.wait_exit();
    // The agent leads a session of its own; end it here.
    ::kill(std::stoi(qm::test::read_text(agent.record / "started")), SIGKILL);
    fs::remove(agent.record / "action.sh");
    qm::test::write_text(box.folder / "scheduled-tasks.8d1f0a52-0c55-4f6e-9a7d-3b2c1d0e9f8a.tmp", "left");

    // The start turns the unfinished run into "interrupted" and disables the task, so it does not
    // run again unasked. It also clears the leftover temporary file, planted above under a name of
    // the store's pattern.
    qm::test::DriverClient again(agent.options(box));
    auto t2 = list(again)[0];
    EXPECT_EQ(t2["status"], "interrupted");
    EXPECT_EQ(t2["enabled"], false);
    EXPECT_EQ(t2["requested"], false);
    EXPECT_EQ(t2["output"], "Quillmere stopped during this run. Check the project before running it again.");
    EXPECT_EQ(t2["nextAt"], running["nextAt"]);
    EXPECT_EQ(t2["lastRun"], running["lastRun"]);
    EXPECT_FALSE(fs::exists(box.folder / "scheduled-tasks.8d1f0a52-0c55-4f6e-9a7d-3b2c1d0e9f8a.tmp"));
    EXPECT_EQ(again.finish(), 0);
  }
}

// The agent writes its own number last, after a plain child's and a detached
// daemon's, and then runs on.
std::string long_run_action(const fs::path& pids) {
  const std::string tmp = pids.string() + ".tmp";
  // The numbers are gathered in a temporary file and renamed at the end, so whoever sees the final
  // name can read all three. The daemon gets a session of its own through setsid and its starting
  // shells exit, so neither the agent's process group nor its parent links lead to it. Output goes
  // to /dev/null so that the sleeps do not hold the agent's pipes open. The loop waits for two
  // lines before the agent adds its own number as the third.
  return "sleep 321 </dev/null >/dev/null 2>&1 &\n"
         "echo $! > '" + tmp + "'\n"
         "( setsid sh -c 'sleep 322 </dev/null >/dev/null 2>&1 & echo $! >> \"$0\"' '" + tmp + "' & )\n"
         "while [ \"$(wc -l < '" + tmp + "')\" -lt 2 ]; do sleep 0.05; done\n"
         "echo $$ >> '" + tmp + "'; mv '" + tmp + "' '" + pids.string() + "'\n"
         "exec sleep 323\n";
}

// A sandbox, an agent beside the driver whose action is the long run, and a
// repository to run it in.
struct LongRunSetUp {
  // The tests unpack this struct with structured bindings, so the number and order of its members
  // matter; pids also needs agent to be built before it.
  qm::test::DriverSandbox box;
  AgentBesideDriver agent;
  git::test::TestRepo repo;
  fs::path pids = agent.record / "pids";
  LongRunSetUp() { qm::test::write_text(agent.record / "action.sh", long_run_action(pids)); }
};

// Starts a requested run of a new task and answers the numbers of its three processes.
std::vector<pid_t> start_long_run(qm::test::DriverClient& d, const fs::path& folder, const fs::path& pids) {
  EXPECT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                    {"baseUrl", "http://127.0.0.1:9/v1"},
                                                    {"apiKeyEnv", "NO_SUCH_KEY"}}}})["error"], nullptr);
  EXPECT_TRUE(d.call("scheduled_tasks_save", {{"input", input_for(folder, unix_now() + 3600)}}).contains("ok"));
  std::string id = list(d)[0]["id"];
  EXPECT_TRUE(d.call("scheduled_tasks_action", {{"id", id}, {"action", "run"}}).contains("ok"));
  // The file appears by a rename, complete, so waiting for its existence is enough here.
  EXPECT_TRUE(qm::test::wait_until([&] { return fs::exists(pids); }, std::chrono::seconds(30)));
  auto started = qm::test::read_pids(pids);
  // Only recorded, as the function returns a value; callers assert the count again before they go
  // on.
  EXPECT_EQ(started.size(), 3u);
  for (pid_t p : started) EXPECT_TRUE(qm::test::process_runs(p)) << p;
  return started;
}

void expect_all_ended(const std::vector<pid_t>& started, const char* when) {
  for (pid_t p : started) {
    EXPECT_TRUE(qm::test::wait_until([&] { return !qm::test::process_runs(p); }, std::chrono::seconds(10)))
        << "process " << p << " of the run survived " << when;
    // Keeps a failed test from leaving sleeps behind. The name goes along because a process number
    // can be reused by another program.
    qm::test::kill_if_still(p, "sleep");
  }
}

// The crash path ends the run's tree too; the run records nothing.
TEST(CalendarDriver, TheCrashPathEndsTheAgentsWholeTree) {
  LongRunSetUp setup;
  auto& [box, agent, repo, pids] = setup;
  auto options = agent.options(box);
  options.env.push_back({"DISPLAY", std::nullopt});  // the crash box goes to standard error
  options.env.push_back({"WAYLAND_DISPLAY", std::nullopt});
  qm::test::DriverClient d(options);
  auto started = start_long_run(d, repo.top, pids);
  ASSERT_EQ(started.size(), 3u);
  // Sent without waiting for an answer; the app-crash event is what shows that the crash path ran.
  d.send_line(R"({"id":"panic","cmd":"test_panic","args":{}})");
  ASSERT_TRUE(d.wait_event("app-crash"));
  expect_all_ended(started, "the crash");
  // The driver still answers after the crash, and the task keeps the status it had when its run
  // was cut off.
  EXPECT_EQ(list(d)[0]["status"], "running");
  d.send_line(R"({"id":"bye","cmd":"exit_app","args":{}})");
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 1);
}

// Quitting during a run ends the agent's whole tree, a child that detached
// itself included; the task is not recorded as failed but shows "interrupted"
// at the next start.
TEST(CalendarDriver, QuittingDuringARunEndsTheAgentsWholeTree) {
  LongRunSetUp setup;
  auto& [box, agent, repo, pids] = setup;
  // Declared outside the block, so the numbers can be checked once the first driver is gone. That
  // driver must have ended before the next one opens the same box, or the store would still be
  // owned.
  std::vector<pid_t> started;
  {
    qm::test::DriverClient d(agent.options(box));
    started = start_long_run(d, repo.top, pids);
    ASSERT_EQ(started.size(), 3u);
    // The program quits as at the end of its input: windows closed, loop ended.
    EXPECT_EQ(d.finish(), 0);
  }
  expect_all_ended(started, "the quit");
  qm::test::DriverClient again(agent.options(box));
  EXPECT_EQ(list(again)[0]["status"], "interrupted");
  EXPECT_EQ(again.finish(), 0);
}

// Every way of leaving a process tree, through a scheduled run: nothing the
// agent left behind outlives the run, nor the program however it ends while
// the run goes on.
TEST(CalendarDriver, NothingTheAgentStartedOutlivesItsRunOrTheProgram) {
  // Index 0 is the run ending by itself; the rest are the shared list of ways to end the program.
  std::vector<std::string> ends = {"the run's end"};
  ends.insert(ends.end(), qm::test::kProgramEnds.begin(), qm::test::kProgramEnds.end());
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(ends[i]);
    qm::test::DriverSandbox box;
    AgentBesideDriver agent;
    git::test::TestRepo repo;
    fs::path record = agent.record / "escapes";
    fs::path ready = agent.record / "ready";
    const bool finishes = i == 0;
    // If the helper program fails, the agent exits with 1 before printing its result, so the task
    // cannot show "succeeded". In the other cases the ready file is made only after the helper has
    // returned, and the sleep then keeps the run going while the program is ended.
    qm::test::write_text(agent.record / "action.sh",
                         "'" + qm::test::escapes_program() + "' '" + record.string() + "' || exit 1\n" +
                             (finishes ? std::string() : ": > '" + ready.string() + "'\nexec sleep 300\n"));
    qm::test::DriverClient d(agent.options(box));
    ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                      {"baseUrl", "http://127.0.0.1:9/v1"},
                                                      {"apiKeyEnv", "NO_SUCH_KEY"}}}})["error"], nullptr);
    ASSERT_TRUE(d.call("scheduled_tasks_save", {{"input", input_for(repo.top, unix_now() + 3600)}}).contains("ok"));
    std::string id = list(d)[0]["id"];
    ASSERT_TRUE(d.call("scheduled_tasks_action", {{"id", id}, {"action", "run"}}).contains("ok"));
    // The leftovers are checked while the driver is still running, so it is the run's end that
    // must have cleared them and not the program's.
    if (finishes) {
      ASSERT_TRUE(qm::test::wait_until([&] { return list(d)[0]["status"] == "succeeded"; }, std::chrono::seconds(30)));
      qm::test::expect_escapes_end(record, "the run");
      EXPECT_EQ(d.finish(), 0);
      continue;
    }
    ASSERT_TRUE(qm::test::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)));
    qm::test::end_program(d, ends[i]);
    qm::test::expect_escapes_end(record, "the program's end (" + ends[i] + ")");
  }
}

}  // namespace
}  // namespace qm::calendar
