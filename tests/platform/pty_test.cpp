/*
 * Runs real shell scripts on pseudo-terminals and checks their output, their exit status and what
 * they inherit, and how readers and writers wake when the terminal goes away. Most tests use Term,
 * which opens a master, spawns the command and gives a cloned reader to a Collector. The
 * Collector's thread gathers output under a mutex while the test polls it. Tests that must drop or
 * fail single pieces use PtyMaster directly. Teardown has a fixed order, because the collecting
 * thread returns only when its read ends.
 */
#include "platform/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/proc_info.h"
#include "platform/process_setup.h"
#include "support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Reads a terminal's output on its own thread until the output ends.
class Collector {
 public:
  explicit Collector(PtyReader reader) : reader_(std::move(reader)) {
    // The thread starts in the constructor's body because it uses the mutex, text and flag, which
    // are declared after thread_ and would not exist yet in the initializer list.
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = reader_.read(buf, sizeof buf);
        // The lock is taken only after the read returns, so text() and ended() never wait behind a
        // read that blocks.
        std::lock_guard lock(mutex_);
        // A failed read counts as the end, just like a read of zero bytes.
        if (!n || *n == 0) {
          ended_ = true;
          return;
        }
        text_.append(buf, *n);
      }
    });
  }
  // This blocks until the output ends, so the owner must have ended the terminal first.
  ~Collector() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The search covers everything gathered so far, so text that came before the call, or was split
  // over two reads, is found too.
  bool wait_for(const std::string& needle) {
    return test::wait_until([&] { return text().find(needle) != std::string::npos; });
  }
  bool wait_end() { return test::wait_until([&] { return ended(); }); }

 private:
  PtyReader reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
  bool ended_ = false;
};

// One terminal running a command; kills it and closes the terminal at the end.
struct Term {
  std::optional<PtyMaster> master;
  std::optional<PtyChild> child;
  // Held by pointer because the collecting thread keeps the Collector's address, so the object
  // must not move.
  std::unique_ptr<Collector> out;

  explicit Term(PtyCommand command, PtySize size = {}) {
    auto m = PtyMaster::open(size);
    EXPECT_TRUE(m) << m.error().message;
    master.emplace(std::move(*m));
    auto c = master->spawn(command);
    EXPECT_TRUE(c) << c.error().message;
    // After a failed spawn child stays empty, which the destructor allows for. A constructor
    // cannot use the ASSERT macros, so the failure is only recorded.
    if (c) child.emplace(std::move(*c));
    auto r = master->clone_reader();
    EXPECT_TRUE(r);
    out = std::make_unique<Collector>(std::move(*r));
  }
  // Killing the child and dropping the master must come before out.reset(), which joins the
  // collecting thread and would otherwise wait for output that never ends. The last wait reaps the
  // child.
  ~Term() {
    if (child) (void)child->kill(0);
    master.reset();
    out.reset();
    if (child) (void)child->wait();
  }
};

PtyCommand shell(const std::string& script) {
  return PtyCommand{.program = "/bin/sh", .args = {"-c", script}, .cwd = std::nullopt, .env = Environment::current()};
}

TEST(Pty, ChildOutputArrivesThenTheOutputEnds) {
  Term t(shell("printf hello"));
  // Text is compared only after the end, when nothing more can arrive.
  ASSERT_TRUE(t.out->wait_end());
  EXPECT_EQ(t.out->text(), "hello");
  auto status = t.child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Pty, ExitStatusesAreReported) {
  struct Case {
    const char* script;
    // Death by a signal fills both fields: SIGTERM is 15, so the code is 128 + 15 = 143 and the
    // signal 15. An ordinary exit leaves the signal at 0.
    int code;
    int signal;
  } cases[] = {{"exit 3", 3, 0}, {"kill -TERM $$", 128 + SIGTERM, SIGTERM}, {"true", 0, 0}};
  for (const auto& c : cases) {
    Term t(shell(c.script));
    auto status = t.child->wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    // The kernel hands out an exit status once, so a later call must answer from the status kept
    // by the first.
    auto again = t.child->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, c.code);
  }
}

TEST(Pty, ResizeIsSeenByTheChildAndReadBack) {
  // The `read x` holds the shell back until the new size is set; without it, stty could run first
  // and print 24 2000.
  Term t(shell("read x; stty size"), PtySize{.rows = 24, .cols = 2000});
  EXPECT_EQ(*t.master->size(), (PtySize{.rows = 24, .cols = 2000}));
  ASSERT_TRUE(t.master->resize(PtySize{.rows = 33, .cols = 101}));
  EXPECT_EQ(*t.master->size(), (PtySize{.rows = 33, .cols = 101}));
  auto writer = t.master->take_writer();
  ASSERT_TRUE(writer);
  // The writer can be taken only once, so a second request must fail.
  EXPECT_FALSE(t.master->take_writer());
  // The terminal turns the carriage return into a newline, as for the Enter key, and that ends the
  // shell's `read`.
  ASSERT_TRUE(writer->write_all("\r"));
  EXPECT_TRUE(t.out->wait_for("33 101")) << t.out->text();
}

TEST(Pty, InputReachesTheChild) {
  Term t(shell("read x; printf '<%s>' \"$x\""));
  auto writer = t.master->take_writer();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_all("abc def\r"));
  // The terminal echoes the typed words as well, so the angle brackets are what prove that the
  // child received them.
  EXPECT_TRUE(t.out->wait_for("<abc def>")) << t.out->text();
}

TEST(Pty, ChildGetsExactlyItsEnvironmentAndFolder) {
  test::TempDir dir;
  // `${HOME-unset}` prints "unset" only if HOME is missing, which shows that nothing leaks in from
  // the test's own environment.
  PtyCommand cmd = shell("printf '%s|%s|%s' \"$FOO\" \"$(pwd)\" \"${HOME-unset}\"");
  cmd.env = Environment();
  cmd.env.set("PATH", "/usr/bin:/bin");
  cmd.env.set("FOO", "first");
  // Setting a name again replaces its value, so the child must see only "bar baz".
  cmd.env.set("FOO", "bar baz");
  cmd.cwd = dir.path().string();
  Term t(std::move(cmd));
  ASSERT_TRUE(t.out->wait_end());
  EXPECT_EQ(t.out->text(), "bar baz|" + dir.path().string() + "|unset");
}

TEST(Pty, ProgramIsFoundOnTheCommandsPath) {
  test::TempDir dir;
  test::write_executable(dir / "greet", "#!/bin/sh\nprintf 'found %s' \"$1\"\n", std::filesystem::perms::owner_all);
  test::write_text(dir / "notexec", "#!/bin/sh\n");
  PtyCommand cmd{.program = "greet", .args = {"me"}, .cwd = std::nullopt, .env = Environment()};
  // The search uses this PATH, not the test's own, and must carry on past a folder that does not
  // exist.
  cmd.env.set("PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin");
  Term t(std::move(cmd));
  ASSERT_TRUE(t.out->wait_end());
  EXPECT_EQ(t.out->text(), "found me");

  // The file is there but was written without execute permission, so the search does not accept
  // it.
  EXPECT_EQ(find_executable("notexec", dir.path().string()), std::nullopt);
  EXPECT_EQ(find_executable("greet", "/nonexistent:" + dir.path().string()), (dir / "greet").string());
  // A name with a slash is returned as given, without a search and without a check that it exists.
  EXPECT_EQ(find_executable("./x/y", ""), "./x/y");
}

TEST(Pty, ChildIsCleanOfOurDescriptorsSignalsAndSession) {
  // Things a careless spawn would pass on: an inheritable descriptor, ignored
  // and blocked signals.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  platform::ignore_sigpipe();
  struct sigaction old_int {}, ign {};
  // Ignored signals and the blocked mask both survive fork and exec, so the child has them unless
  // the spawn resets them. The test puts its own settings back right after the spawn, before any
  // assertion can return early.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Opening /dev/tty works only with a controlling terminal. The final `read x` keeps the shell
  // alive while its /proc entries are read below.
  Term t(shell("(: </dev/tty) && echo ctty-ok; ls /proc/$$/fd | tr '\\n' ' '; echo; echo done-marker; read x"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::close(leak[0]);
  ::close(leak[1]);

  ASSERT_TRUE(t.out->wait_for("done-marker")) << t.out->text();
  std::string text = t.out->text();
  EXPECT_NE(text.find("ctty-ok"), std::string::npos) << text;
  // Just the three standard descriptors may show. The newline from `echo` reaches the reader as
  // "\r\n" because the terminal converts it.
  EXPECT_NE(text.find("0 1 2 \r\n"), std::string::npos) << text;
  // The shell's own masks, read once it waits in `read`: while it forks a
  // command it blocks every signal for a moment, which a command of its own
  // reading them could catch.
  std::ifstream status("/proc/" + std::to_string(t.child->pid()) + "/status");
  std::string masks, line;
  while (std::getline(status, line))
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) masks += line + "\n";
  // Signal n is bit n - 1 of these hexadecimal masks: a leftover SIGUSR1 (10) would show as 200 in
  // SigBlk, and SIGINT (2) as 2 in SigIgn.
  EXPECT_NE(masks.find("SigBlk:\t0000000000000000"), std::string::npos) << masks;
  EXPECT_NE(masks.find("SigIgn:\t0000000000000000"), std::string::npos) << masks;

  auto st = read_proc_stat(t.child->pid());
  ASSERT_TRUE(st);
  // A session and a process group whose ids equal the pid mean that the child leads both.
  EXPECT_EQ(st->session, t.child->pid());
  EXPECT_EQ(st->pgrp, t.child->pid());
}

TEST(Pty, KillEndsEveryProcessOfTheSession) {
  // The shell and its job ignore SIGHUP, so only the session-wide SIGKILL ends
  // them; with "set -m" the job sits in a process group of its own.
  for (const char* script : {"trap '' HUP; sleep 1000 & echo bg=$!; wait",
                             "set -m; trap '' HUP; sleep 1000 & echo bg=$!; wait"}) {
    Term t(shell(script));
    // Waiting for the line end makes sure the whole number has arrived; stoi on half of it would
    // name another process.
    ASSERT_TRUE(t.out->wait_for("\n")) << script;
    std::string text = t.out->text();
    pid_t bg = std::stoi(text.substr(text.find("bg=") + 3));
    pid_t sid = t.child->pid();
    auto bg_stat = read_proc_stat(bg);
    ASSERT_TRUE(bg_stat);
    // Even the job with its own process group stays in the shell's session, which is why a kill
    // aimed at the group alone would miss it.
    EXPECT_EQ(bg_stat->session, sid);

    ASSERT_TRUE(t.child->kill());
    EXPECT_TRUE(test::wait_until([&] { return live_session_members(sid).empty(); }, 2s)) << script;
    auto status = t.child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL) << script;
    // The master is still open here, so the output ends because no process holds the other side of
    // the terminal any more.
    EXPECT_TRUE(t.out->wait_end()) << script;
    // Killing again after the reap is harmless.
    EXPECT_TRUE(t.child->kill());
  }
}

TEST(Pty, HangupAloneEndsAnOrdinaryShell) {
  Term t(shell("read x"));
  ASSERT_TRUE(t.child->kill());
  auto status = t.child->wait();
  ASSERT_TRUE(status);
  // SIGHUP, not SIGKILL, must be the cause of death: the shell gets the chance to end on the
  // hangup before anything stronger is sent.
  EXPECT_EQ(status->signal, SIGHUP);
}

TEST(Pty, DroppingTheMasterWakesBlockedReaderAndWriter) {
  // In line mode the terminal discards input beyond a full line buffer and the writer would never
  // wait, so the script turns that mode off before it reports ready.
  Term t(shell("stty -icanon -echo; echo ready; sleep 1000"));
  ASSERT_TRUE(t.out->wait_for("ready"));
  auto writer = t.master->take_writer();
  ASSERT_TRUE(writer);
  // A child that never reads: fill its input queue until the writer waits.
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> write_done{false};
  // This needs no lock or atomic: the writing thread alone touches it until the join, and the test
  // reads it after.
  Status write_result;
  std::thread blocked([&] {
    writer_tid = ::gettid();
    std::string chunk(65536, 'x');
    // The loop has no exit but a failed write, so the thread finishes only when dropping the
    // master makes the write fail.
    for (;;) {
      write_result = writer->write_all(chunk);
      if (!write_result) break;
    }
    write_done = true;
  });
  ASSERT_TRUE(test::wait_until([&] {
    // A thread id works as a /proc entry too. State S shows the writer asleep in the kernel, so
    // the drop below meets a writer that really waits.
    auto st = writer_tid ? read_proc_stat(writer_tid) : Result<ProcStat>(fail("not started"));
    return st && st->state == 'S';
  }));
  // The reader must still be waiting at this point, or its end would prove nothing about the drop.
  EXPECT_FALSE(t.out->ended());
  t.master.reset();
  EXPECT_TRUE(t.out->wait_end());
  EXPECT_TRUE(test::wait_until([&] { return write_done.load(); }));
  blocked.join();
  EXPECT_EQ(write_result.error().message, "the terminal is closed");
}

// A reader that found nothing sleeps until output comes, and wakes with false
// once the master is dropped, even though the child still holds the terminal.
TEST(Pty, WaitReadableWakesForOutputAndForTheHangup) {
  auto opened = PtyMaster::open({});
  ASSERT_TRUE(opened) << opened.error().message;
  // An optional lets the test drop the master alone while the reader, writer and child live on.
  std::optional<PtyMaster> master(std::move(*opened));
  auto child = master->spawn(shell("stty -echo; printf ready; read line; printf go; sleep 1000"));
  ASSERT_TRUE(child) << child.error().message;
  auto reader = master->clone_reader();
  auto writer = master->take_writer();
  ASSERT_TRUE(reader && writer);
  // Returns the text up to and including the read that completes the needle. On a hangup or an
  // error it returns what it has, so the comparison fails instead of hanging.
  auto read_until = [&](const std::string& needle) {
    std::string seen;
    char buf[4096];
    while (seen.find(needle) == std::string::npos) {
      auto ready = reader->wait_readable();
      if (!ready || !*ready) return seen;
      auto n = reader->read_now(buf, sizeof buf);
      if (!n) return seen;
      // An empty value means nothing was there to read at that moment, and the loop goes back to
      // waiting.
      if (*n) seen.append(buf, **n);
    }
    return seen;
  };
  EXPECT_EQ(read_until("ready"), "ready");
  ASSERT_TRUE(writer->write_all("line\r"));
  // The exact match also shows that echo is off; otherwise "line" would come back before "go".
  EXPECT_EQ(read_until("go"), "go");

  // -1 means the wait has not returned, -2 that it failed; 0 and 1 are the false and true it gave.
  std::atomic<int> woke{-1};
  std::thread waiter([&] {
    auto ready = reader->wait_readable();
    woke = ready ? int(*ready) : -2;
  });
  // The drop may come before or after the waiter falls asleep, and both orders must give false.
  master.reset();
  waiter.join();
  EXPECT_EQ(woke.load(), 0);
  (void)child->kill(0);
  (void)child->wait();
}

TEST(Pty, DroppedRunningChildIsReapedInTheBackground) {
  auto master = PtyMaster::open({});
  ASSERT_TRUE(master);
  pid_t pid;
  {
    // The handle goes out of scope while the sleep still runs, and nobody calls wait on it.
    auto child = master->spawn(shell("sleep 0.1"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // A zombie still has a stat entry, so the read fails only once the child has been reaped.
  EXPECT_TRUE(test::wait_until([&] { return !read_proc_stat(pid); })) << "left as zombie";
}

TEST(Pty, SpawnFailuresAreSentences) {
  struct Case {
    // The rows cover a bad path, a failed PATH search, a missing folder, which the message names,
    // and an argument with a NUL inside. That last string is built with a length, since a plain C
    // string would stop at the NUL.
    PtyCommand cmd;
    std::string message;
  } cases[] = {
      {PtyCommand{.program = "/nonexistent/prog", .args = {}, .cwd = std::nullopt, .env = Environment::current()},
       "Could not start /nonexistent/prog: No such file or directory"},
      {PtyCommand{.program = "no-such-program-qm", .args = {}, .cwd = std::nullopt, .env = Environment::current()},
       "Could not start no-such-program-qm: no such program on PATH"},
      {PtyCommand{.program = "/bin/sh", .args = {}, .cwd = "/nonexistent-dir", .env = Environment::current()},
       "Could not start /bin/sh in /nonexistent-dir: No such file or directory"},
      {PtyCommand{.program = "/bin/sh", .args = {"-c", std::string("echo a\0b", 9)}, .cwd = std::nullopt,
                  .env = Environment::current()},
       "Could not start /bin/sh: a NUL byte in its command line or environment"},
  };
  for (auto& c : cases) {
    auto master = PtyMaster::open({});
    ASSERT_TRUE(master);
    auto child = master->spawn(c.cmd);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().message, c.message);
  }
}

}  // namespace
}  // namespace qm
