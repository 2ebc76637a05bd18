/*
 * Runs small bash scripts through run_cli_with_timeout and checks what comes back: the exit
 * status, the captured and decoded output, the error texts and the time taken. The cases that
 * leave processes behind put a marker in a command line, and two of them then search the process
 * list for it to prove that nothing survived. The last test checks how failure text is turned into
 * the message shown to the user.
 */
#include "integrations/ai_cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/proc_info.h"
#include "platform/process_setup.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::TempDir;

// Bash by full path, since the scripts below rely on its "exec -a" to set a process's argv[0].
ProcessSpec sh(const std::string& script) { return ProcessSpec{.program = "/bin/bash", .args = {"-c", script}}; }

// Whether a process whose command line holds `marker` is still alive.
bool alive_with(const std::string& marker) {
  for (const auto& p : snapshot_processes()) {
    // An ended process may still be listed; counting it would report a killed child as alive.
    if (p.stat.ended()) continue;
    for (const auto& word : p.cmdline)
      if (word.find(marker) != std::string::npos) return true;
  }
  return false;
}

class Runner : public ::testing::Test {
 protected:
  // Writing to a CLI that has already exited raises SIGPIPE, whose default action would kill the
  // test program itself.
  void SetUp() override { platform::ignore_sigpipe(); }
  TempDir tmp;
};

TEST_F(Runner, KeepsTheFirstBytesOfALargeOutput) {
  auto run = run_cli_with_timeout(sh("head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2"), std::nullopt, 20s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_text, std::string(kCliOutputCap, 'x'));
  EXPECT_EQ(run->stderr_text, "done\n");
}

TEST_F(Runner, ExitCodesInputAndDecoding) {
  auto failed = run_cli_with_timeout(sh("echo out; echo err >&2; exit 2"), std::nullopt, 10s);
  ASSERT_TRUE(failed);
  // A non-zero exit is still a result, with success false and both outputs kept; the error side is
  // for runs that could not start or timed out.
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->stdout_text, "out\n");
  EXPECT_EQ(failed->stderr_text, "err\n");

  // Without input the CLI sees the end of its input at once.
  auto no_input = run_cli_with_timeout(sh("cat; echo end"), std::nullopt, 10s);
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->stdout_text, "end\n");

  auto echoed = run_cli_with_timeout(sh("cat"), std::string("prompt text"), 10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, "prompt text");

  // Megabytes of input to a CLI that never reads them: the run still ends normally.
  auto unread = run_cli_with_timeout(sh("exit 0"), std::string(4 << 20, 'i'), 10s);
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_TRUE(unread->success);

  auto bad = run_cli_with_timeout(sh("printf 'a\\377b'"), std::nullopt, 10s);
  ASSERT_TRUE(bad);
  // \377 is the byte 0xFF, which is never valid UTF-8, so it reads as U+FFFD (EF BF BD). The
  // literal is split because "\xBDb" would take the b as another hex digit.
  EXPECT_EQ(bad->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST_F(Runner, AMissingProgramCannotStart) {
  auto run = run_cli_with_timeout(ProcessSpec{.program = (tmp / "nope").string()}, std::nullopt, 5s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "Could not start the CLI. Check its installation.");
}

TEST_F(Runner, TimeOutEndsTheWholeTree) {
  // The temporary directory's name keeps the marker from matching processes of another run.
  std::string marker = "qm-timeout-" + tmp.path().filename().string();
  auto t0 = std::chrono::steady_clock::now();
  auto run = run_cli_with_timeout(sh("sleep 300 & exec -a " + marker + " sleep 301"), std::nullopt, 500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "CLI timed out. Try again in Settings → AI providers.");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(qm::test::wait_until([&] { return !alive_with(marker); }, 5s));
}

TEST_F(Runner, ABackgroundChildHoldingTheOutputIsEnded) {
  std::string marker = "qm-bg-" + tmp.path().filename().string();
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild leaves the process group too; parent links still find it.
  auto run = run_cli_with_timeout(
      sh("(exec -a " + marker + " perl -e 'setpgrp(0,0); sleep 300') & sleep 0.2; echo started"), std::nullopt, 20s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_text, "started\n");
  // The child would hold the output open for 300 s, so a quick return shows it was ended, not
  // waited for.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(qm::test::wait_until([&] { return !alive_with(marker); }, 5s));
}

TEST_F(Runner, AnEscapedOrphanStopsBeingReadAfterTwoSeconds) {
  std::string marker = "qm-escaped-" + tmp.path().filename().string();
  auto t0 = std::chrono::steady_clock::now();
  // setsid and an exiting parent: nothing links it to the job any more.
  auto run = run_cli_with_timeout(sh("setsid bash -c 'exec -a " + marker + " sleep 5' & echo hi"), std::nullopt, 20s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_text, "hi\n");
  // The orphan keeps the output open for 5 s; returning before 4 s means reading stopped while it
  // still ran.
  EXPECT_LT(took, 4s);
}

TEST(CliFailureMessage, UsageLimitInAnyCase) {
  const std::string usage =
      "Codex usage limit reached. Check ChatGPT → Settings → Usage, wait for the reset or choose another provider in "
      "AI providers.";
  const std::string generic = "CLI request failed. Check your session, CLI version and quota in Settings → AI providers.";
  EXPECT_EQ(cli_failure_message("error: You've hit your USAGE LIMIT."), usage);
  EXPECT_EQ(cli_failure_message("usage limit"), usage);
  // Both words are present, but only the phrase "usage limit" counts.
  EXPECT_EQ(cli_failure_message("limit of usage"), generic);
  EXPECT_EQ(cli_failure_message(""), generic);
}

}  // namespace
}  // namespace qm::integrations
