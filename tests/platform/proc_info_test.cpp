/*
 * Checks the readers of /proc, first by parsing fixed stat lines, then against live processes. The
 * test process and its forked children serve as subjects, since getpid, getppid, getsid and the
 * affinity mask give independent answers to compare with. Children leave through _exit, so they
 * never run on into the rest of the tests.
 */
#include "platform/proc_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/test_support.h"

namespace qm {
namespace {

// The name runs to the last closing parenthesis, so "(a) (b c))" gives "a) (b c)"; stopping at the
// first one, or splitting at spaces, would shift every later field. A line may end right after the
// start time, as two rows do. States Z and X both count as ended.
TEST(ProcStat, ParsesNamesWithSpacesAndParentheses) {
  struct Case {
    const char* text;
    const char* name;
    bool ended;
  } cases[] = {
      {"42 (bash) S 7 42 42 34816 42 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 1000 10", "bash", false},
      {"42 (a) (b c)) R 7 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 987654 0 0", "a) (b c)", false},
      {"42 () Z 7 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 987654", "", true},
      {"42 (x) X 7 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 987654", "x", true},
  };
  for (const auto& c : cases) {
    auto st = parse_proc_stat(c.text);
    ASSERT_TRUE(st) << c.text << ": " << st.error().message;
    EXPECT_EQ(st->pid, 42);
    EXPECT_EQ(st->name, c.name);
    EXPECT_EQ(st->ppid, 7);
    EXPECT_EQ(st->pgrp, 42);
    EXPECT_EQ(st->session, 42);
    EXPECT_EQ(st->start_ticks, 987654u);
    EXPECT_EQ(st->ended(), c.ended);
  }
}

TEST(ProcStat, RejectsTruncatedOrGarbledLines) {
  // In turn: nothing at all, a name without parentheses, a line cut before the start time, a pid
  // that is no number, and "4x2", which a parser content with leading digits would take as 4.
  for (const char* text : {"", "42 bash S 7", "42 (bash) S 7 42 42", "x (bash) S 7 42 42 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 5",
                           "42 (bash) S 7 4x2 42 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 5"}) {
    EXPECT_FALSE(parse_proc_stat(text)) << text;
  }
}

TEST(ProcInfo, ReadsOwnProcess) {
  auto st = read_proc_stat(::getpid());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->pid, ::getpid());
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->session, ::getsid(0));
  EXPECT_FALSE(st->ended());

  auto exe = read_proc_exe(::getpid());
  ASSERT_TRUE(exe);
  // This ties the test to the name of its binary: renaming the executable breaks it.
  EXPECT_TRUE(exe->ends_with("platform_tests")) << *exe;
  auto words = read_proc_cmdline(::getpid());
  ASSERT_TRUE(words);
  ASSERT_FALSE(words->empty());

  auto pids = list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  // There is no /proc entry for pid 0, so it must fail here and not mean the calling process, as
  // it does for getsid above.
  EXPECT_FALSE(read_proc_stat(0));
}

TEST(ProcInfo, ZombieCountsAsEndedAndShowsAsChild) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // The child may still be running just after the fork, hence the polling. Once it ends it stays a
  // zombie until the waitpid below, so the checks in between cannot miss it.
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_proc_stat(pid);
    return st && st->ended();
  }));
  auto kids = child_pids(::getpid());
  EXPECT_NE(std::find(kids.begin(), kids.end(), pid), kids.end());
  auto snapshot = snapshot_processes();
  auto it = std::find_if(snapshot.begin(), snapshot.end(), [&](const ProcessEntry& e) { return e.stat.pid == pid; });
  ASSERT_NE(it, snapshot.end());
  EXPECT_TRUE(it->stat.ended());
  // A zombie has given up its memory, and its command line with it, yet the snapshot must still
  // list it.
  EXPECT_TRUE(it->cmdline.empty());
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(read_proc_stat(pid));
}

// Pinned to one processor (as taskset does), the count is 1, whatever the machine has.
TEST(ProcInfo, UsableCpusFollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<size_t>(CPU_COUNT(&mine)));
  // The child is pinned to a processor this process may use; processor 0 might lie outside the
  // mask, and pinning to it would then fail.
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  // Pinning happens in a child so that the test process keeps its own mask. Exit code 0 means the
  // count was 1, 1 means another count, and 2 that the pinning failed.
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    ::_exit(usable_cpu_count() == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm
