#include "platform/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace qm {
namespace {
using namespace std::chrono_literals;

ProcessSpec sh(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

TEST(Process, RunsToTheEndWithOutputStatusInputAndFolder) {
  test::TempDir dir;
  Environment env = Environment::current();
  env.set("QM_X", "from env");
  auto r = run_process({.program = "sh",
                        .args = {"-c", "pwd; printf '%s' \"$QM_X\" >&2; cat; exit 3"},
                        .cwd = dir.path(),
                        .env = env},
                       {.input = std::string("typed in")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, dir.path().string() + "\ntyped in");
  EXPECT_EQ(r->err, "from env");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);

  // Its own session, no terminal, stdin from /dev/null, only fds 0-2.
  auto s = run_process(sh("ps -o sid= -p $$ | tr -d ' '; echo $$; cat; ls /proc/$$/fd | wc -l"));
  ASSERT_TRUE(s);
  auto lines = s->out;
  auto first = lines.substr(0, lines.find('\n'));
  auto rest = lines.substr(lines.find('\n') + 1);
  EXPECT_EQ(first, rest.substr(0, rest.find('\n')));  // session id == pid
}

TEST(Process, MissingProgramsAndFoldersAreStartFailures) {
  auto missing = run_process({.program = "no-such-program-qm"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not start no-such-program-qm: No such file or directory");
  auto folder = run_process({.program = "true", .cwd = "/no/such/folder"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errno_value, ENOENT);
}

TEST(Process, KillsOnlyTheProcessesSeen) {
  // A pid whose start time differs from the one seen names another process now: it is left alone.
  auto spared = spawn_process({.program = "cat"}, {.input = ChildInput::Pipe, .output = ChildOutput::DevNull});
  ASSERT_TRUE(spared) << spared.error().message;
  auto seen = process_identity(spared->pid());
  ASSERT_TRUE(seen);
  kill_processes({{seen->pid, seen->start_ticks + 1}, {1, 0}, {::getpid(), 0}});
  spared->stdin_fd().reset();
  auto left = spared->wait();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->signal, 0);
  EXPECT_EQ(left->code, 0);

  auto ended = spawn_process({.program = "cat"}, {.input = ChildInput::Pipe, .output = ChildOutput::DevNull});
  ASSERT_TRUE(ended);
  auto identity = process_identity(ended->pid());
  ASSERT_TRUE(identity);
  kill_processes({*identity});
  auto killed = ended->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(Process, TimeLimitEndsTheWholeSessionAndCapsHold) {
  test::TempDir dir;
  auto pidfile = dir / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  // A background child in the session that ignores SIGTERM must go too.
  auto r = run_process(sh("trap '' TERM; (trap '' TERM; sleep 30) & echo $! > " + pidfile.string() + "; sleep 30"),
                       {.timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t bg = std::stoi(test::read_text(pidfile));
  EXPECT_TRUE(test::wait_until([&] { return ::kill(bg, 0) != 0; }, 5s));

  auto big = run_process(sh("yes | head -c 100000; echo done >&2"), {.stdout_cap = 1000});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->stdout_over_cap);
  std::string head;
  for (int i = 0; i < 500; ++i) head += "y\n";
  EXPECT_EQ(big->out, head);  // exactly the first bytes up to the cap

  // A child that closes its output but stays is still held to the limit.
  start = std::chrono::steady_clock::now();
  auto quiet = run_process(sh("exec >/dev/null 2>&1; sleep 30"), {.timeout = 300ms});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto noisy = run_process(sh("yes e | head -c 5000 >&2"), {.stderr_cap = 10});
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->err.size(), 10u);
  EXPECT_TRUE(noisy->stderr_truncated);
  EXPECT_TRUE(noisy->status.success());
}

// The thread that collects a child's output reads as a batch thread (it does
// not preempt the child at each write) and is itself again afterwards, however
// the run ended; the child keeps the policy the thread had, and a thread under
// another policy is left alone. Policies as /proc reports them: 0 ordinary, 3 batch, 5 idle.
TEST(Process, TheCollectingThreadReadsAsABatchThreadOnlyWhileItCollects) {
  auto policies_during_run = [](const RunLimits& limits = {}) {
    const std::string thread_stat = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/stat";
    return run_process(sh("awk '{print $41}' " + thread_stat + " /proc/$$/stat | tr '\\n' ' '"), limits);
  };
  ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  auto r = policies_during_run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "3 0 ");  // this thread batch, the child ordinary
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);

  // Ended by its time limit, by its output cap, or never started: the thread is ordinary again.
  auto slow = run_process(sh("sleep 30"), {.timeout = 200ms});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  auto big = run_process(sh("yes | head -c 100000"), {.stdout_cap = 1000});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->stdout_over_cap);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  EXPECT_FALSE(run_process({.program = "no-such-program-qm"}));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);

  // A thread that runs idle stays idle, and so does its child, as before.
  std::string idle_out;
  int idle_after = -1;
  std::thread([&] {
    sched_param none{};
    if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0) return;
    auto idle = policies_during_run();
    if (idle) idle_out = idle->out;
    idle_after = ::sched_getscheduler(0);
  }).join();
  EXPECT_EQ(idle_out, "5 5 ");
  EXPECT_EQ(idle_after, SCHED_IDLE);
}

}  // namespace
}  // namespace qm
