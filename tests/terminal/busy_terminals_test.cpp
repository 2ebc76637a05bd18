/*
 * Checks how a terminal is judged idle, busy or running an agent. Most tests build a made-up
 * process table with proc(), which fixes parents, start ticks and states, and hand it to
 * classify_terminal; the headless rule is also tested on bare command words. The last test starts
 * real shells and watches the busy count follow a command as it starts and ends.
 */
#include "terminal/busy_terminals.h"

#include <gtest/gtest.h>

#include "terminal/session_test_support.h"

namespace qm::terminal {
namespace {

using namespace std::chrono_literals;

// A process for a synthetic table: pid, parent, start tick, name, command line.
ProcessEntry proc(pid_t pid, pid_t ppid, uint64_t start, std::string name, std::vector<std::string> cmdline = {},
                  char state = 'S') {
  ProcessEntry e;
  e.stat.pid = pid;
  e.stat.ppid = ppid;
  e.stat.start_ticks = start;
  e.stat.name = std::move(name);
  e.stat.state = state;
  // Without a command line the name stands in as its only word. It is read from the entry because
  // `name` has been moved from by now.
  e.cmdline = cmdline.empty() ? std::vector<std::string>{e.stat.name} : std::move(cmdline);
  return e;
}

class BusyTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
  }
};

TEST_F(BusyTest, ClassifiesTheTreeUnderATerminal) {
  using K = TerminalActivity::Kind;
  struct Case {
    const char* what;
    // Start ticks here lie above the terminal's 10, as a child cannot start before its parent. The
    // reused-pid row has 5 on purpose: that process began before the present pid 100, so its
    // parent was an earlier holder of the number.
    std::vector<ProcessEntry> below;  // processes besides the terminal (pid 100, "bash")
    TerminalActivity expected;
  };
  // An interactive agent wins over the programs below it: claude with node under it is Agent, not
  // Busy. A headless agent hides itself and its subtree, so node under `codex exec` leaves the
  // terminal Idle, while make beside a headless claude makes it Busy. An agent that is not
  // restorable counts as an ordinary program.
  std::vector<Case> cases = {
      {"an idle shell", {}, {K::Idle, ""}},
      {"shells and plumbing only", {proc(101, 100, 11, "zsh"), proc(102, 101, 12, "env")}, {K::Idle, ""}},
      {"a program under the shell", {proc(101, 100, 11, "node")}, {K::Busy, ""}},
      {"a program two shells down", {proc(101, 100, 11, "sh"), proc(102, 101, 12, "git")}, {K::Busy, ""}},
      {"an interactive agent", {proc(101, 100, 11, "claude"), proc(102, 101, 12, "node")}, {K::Agent, "claude"}},
      {"a headless agent alone", {proc(101, 100, 11, "claude", {"claude", "-p", "hi"})}, {K::Idle, ""}},
      {"a headless agent and a program beside it",
       {proc(101, 100, 11, "claude", {"claude", "--print=x"}), proc(102, 100, 12, "make")},
       {K::Busy, ""}},
      {"a program only inside a headless agent",
       {proc(101, 100, 11, "codex", {"codex", "exec", "x"}), proc(102, 101, 12, "node")},
       {K::Idle, ""}},
      {"an agent that is not restorable", {proc(101, 100, 11, "amp")}, {K::Busy, ""}},
      {"a shell name in capitals", {proc(101, 100, 11, "BASH.EXE")}, {K::Idle, ""}},
      {"a shell-like name that is not a shell", {proc(101, 100, 11, "bash.exe.bak")}, {K::Busy, ""}},
      {"a zombie", {proc(101, 100, 11, "node", {}, 'Z')}, {K::Idle, ""}},
      {"a reused parent pid", {proc(101, 100, 5, "node")}, {K::Idle, ""}},
      {"a program elsewhere", {proc(201, 200, 11, "node")}, {K::Idle, ""}},
  };
  for (auto& c : cases) {
    // Each case gets a table of its own with the same two roots, so no row sees another's
    // processes.
    std::vector<ProcessEntry> all = {proc(1, 0, 1, "init"), proc(100, 1, 10, "bash")};
    all.insert(all.end(), c.below.begin(), c.below.end());
    EXPECT_EQ(classify_terminal(100, build_process_table(all)), c.expected) << c.what;
  }
}

TEST_F(BusyTest, ClassifiesTheTerminalProcessItself) {
  using K = TerminalActivity::Kind;
  // Three terminals share this table, so each answer must come from the given pid downwards. Here
  // the terminal's process is not a shell: python3 is itself the busy program, and claude is
  // itself the agent.
  auto table = build_process_table({proc(1, 0, 1, "init"), proc(100, 1, 10, "python3"), proc(110, 1, 10, "claude"),
                                    proc(120, 1, 10, "claude", {"claude", "--mode", "json"}),
                                    proc(121, 120, 11, "node")});
  EXPECT_EQ(classify_terminal(100, table), (TerminalActivity{K::Busy, ""}));
  EXPECT_EQ(classify_terminal(110, table), (TerminalActivity{K::Agent, "claude"}));
  // Nothing below an ignored agent terminal counts.
  EXPECT_EQ(classify_terminal(120, table), (TerminalActivity{K::Idle, ""}));
}

TEST_F(BusyTest, HeadlessAgentRuns) {
  // The flags count with a value attached, even an empty one (`--print=`), and case matters (`-P`
  // does not count). `--mode` counts with rpc or json but not text, `exec` counts for codex but
  // not for claude, and `-p` means nothing for amp or when no agent is known.
  struct Case {
    std::optional<std::string> agent;
    std::vector<std::string> words;
    bool headless;
  } cases[] = {
      {"claude", {"claude", "-p", "q"}, true},         {"claude", {"claude", "--print="}, true},
      {"claude", {"claude", "--prompt=x"}, true},      {"pi", {"pi", "--mode", "rpc"}, true},
      {"pi", {"pi", "--mode=json"}, true},             {"pi", {"pi", "--mode", "text"}, false},
      {"codex", {"codex", "exec"}, true},              {"claude", {"claude", "exec"}, false},
      {"amp", {"amp", "-p"}, false},                   {std::nullopt, {"x", "-p"}, false},
      {"claude", {"claude", "-P"}, false},             {"claude", {"claude"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_headless_agent_run(c.agent, c.words), c.headless) << c.words.back();
}

TEST_F(BusyTest, CountsLiveTerminals) {
  // The count covers the live sessions of this process, so the test needs to start with no busy
  // one.
  EXPECT_EQ(count_busy_sessions(), 0u);
  const std::string idle = fresh_id(), busy = fresh_id();
  for (const auto& id : {idle, busy}) {
    // Startup files are skipped so that the prompt is exactly "$ ". Waiting for it means the shell
    // has finished starting before anything is counted.
    ASSERT_TRUE(ensure(id, "/bin/bash", {"--norc", "--noprofile", "-i"}, {{"PS1", "$ "}}));
    ASSERT_TRUE(wait_output(id, "$ "));
  }
  EXPECT_EQ(count_busy_sessions(), 0u);
  ASSERT_TRUE(pty_write(busy, "sleep 100\n"));
  // Polled, because the shell needs a moment to start the sleep after the write returns. The idle
  // shell stays open, so a count of 1 also shows that it is not counted.
  EXPECT_TRUE(test::wait_until([&] { return count_busy_sessions() == 1; }));
  ASSERT_TRUE(pty_write(busy, "\x03"));  // Ctrl+C ends the sleep
  EXPECT_TRUE(test::wait_until([&] { return count_busy_sessions() == 0; }));
}

}  // namespace
}  // namespace qm::terminal
