// Test tracking end to end: terminals run small fake runners through the driver,
// and the "pty-test-" events and pty_test_run answers are read as the page would.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;

class TestingDriverTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no two tests share a sandbox. It is a member, so
  // it outlives the driver client that a test body makes from its options.
  test::DriverSandbox sandbox;

  // Runs the script through "/bin/sh -c" with an empty environment list and hands back the whole
  // answer, so the caller has to check for "ok" itself.
  static ojson ensure(DriverClient& d, const std::string& id, const std::string& script) {
    return d.call("pty_ensure",
                  {{"sessionId", id}, {"shell", "/bin/sh"}, {"args", {"-c", script}}, {"env", ojson::array()}});
  }
  // Picks the payloads out of the lines received so far, in order of arrival, so front() is the
  // first event and back() the latest. It does not wait: wait for the exit event first if the list
  // has to be complete.
  static std::vector<ojson> events(DriverClient& d, const std::string& id) {
    std::vector<ojson> out;
    for (const auto& line : d.lines())
      if (line.value("event", "") == "pty-test-" + id) out.push_back(line["payload"]);
    return out;
  }
  // Index of the first line with this event, or -1.
  static long index_of(const std::vector<ojson>& lines, const std::string& event, bool last = false) {
    long found = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].value("event", "") != event) continue;
      found = static_cast<long>(i);
      // With last set the loop runs on and each later match overwrites the earlier one, so the
      // final match is what remains.
      if (!last) break;
    }
    return found;
  }
};

TEST_F(TestingDriverTest, ATapRunIsPublishedAndCanBeAskedFor) {
  DriverClient d(sandbox.options());
  // "read go" holds the shell after the first result, which keeps the run open while the test asks
  // about it. The doubled backslashes leave \n for the shell's printf to turn into line ends.
  const std::string script =
      "printf 'TAP version 13\\nok 1 - adds\\n'; read go; "
      "printf 'not ok 2 - subtracts\\nok 3 - later # SKIP not ready\\n"
      "# tests 3\\n# pass 1\\n# fail 1\\n# skipped 1\\n# duration_ms 12.5\\n'";
  ASSERT_TRUE(ensure(d, "tap", script).contains("ok"));
  ASSERT_TRUE(d.wait_event("pty-test-tap"))  << d.stderr_text();

  // Asked only after the first event has come, so there is a run to answer with.
  ojson during = d.call("pty_test_run", {{"sessionId", "tap"}})["ok"];
  ASSERT_TRUE(during.is_object()) << during.dump();
  // "started" marks the event that opens a run. An answer to a question about a run already under
  // way has it false.
  EXPECT_EQ(during["started"], false);
  EXPECT_EQ(during["run"]["status"], "running");
  EXPECT_EQ(during["run"]["runner"], "Node");
  EXPECT_EQ(during["run"]["sessionId"], "tap");
  // While the run goes on these keys are absent, not null. The script prints its "# tests 3" line
  // only after the pause.
  EXPECT_FALSE(during["run"].contains("endedAt"));
  EXPECT_FALSE(during["run"].contains("total"));

  // The newline ends the shell's "read", and the rest of the output follows.
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "tap"}, {"data", "\n"}})["ok"], nullptr);
  ASSERT_TRUE(d.wait_event("pty-exit-tap"));
  auto seen = events(d, "tap");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front()["started"], true);
  const ojson& last = seen.back()["run"];
  EXPECT_EQ(last["runner"], "Node");
  EXPECT_EQ(last["status"], "failed");
  // One "ok", one "not ok" and one "ok" marked SKIP make 1 + 1 + 1 = 3. The skipped one does not
  // count as passed, and the single failure makes the whole run failed.
  EXPECT_EQ(last["total"], 3);
  EXPECT_EQ(std::make_tuple(last["passed"], last["failed"], last["skipped"]), std::make_tuple(1, 1, 1));
  EXPECT_TRUE(last.contains("endedAt"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TestingDriverTest, ABurstGivesAHandfulOfEvents) {
  DriverClient d(sandbox.options());
  // awk prints all 700 results without a pause, so the tracker meets them as a flood and not one
  // at a time.
  const std::string script =
      "awk 'BEGIN { print \"TAP version 13\"; for (i = 1; i <= 700; i++) print \"ok \" i \" - t\" i; "
      "print \"# duration_ms 9\" }'";
  ASSERT_TRUE(ensure(d, "burst", script).contains("ok"));
  ASSERT_TRUE(d.wait_event("pty-exit-burst"));
  auto seen = events(d, "burst");
  ASSERT_FALSE(seen.empty());
  // How the output is cut into reads depends on timing, so this is an upper bound and not an exact
  // count. Joining updates must lose nothing: the last event still has to carry all 700 passes.
  EXPECT_LE(seen.size(), 10u);
  EXPECT_EQ(seen.front()["started"], true);
  EXPECT_EQ(seen.back()["run"]["passed"], 700);
  EXPECT_EQ(seen.back()["run"]["status"], "passed");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TestingDriverTest, OutputEndingMidRunIsInterruptedBeforeTheExit) {
  DriverClient d(sandbox.options());
  // Two tests are announced, one reports, and the shell ends without a result line, so only the
  // end of the output can close the run.
  ASSERT_TRUE(ensure(d, "cut", "printf 'running 2 tests\\ntest a ... ok\\n'").contains("ok"));
  ASSERT_TRUE(d.wait_event("pty-exit-cut"));
  auto lines = d.lines();
  // The run may have been published while it was still running, so the last event is the one that
  // tells how it ended.
  const long last_test = index_of(lines, "pty-test-cut", true);
  ASSERT_GE(last_test, 0);
  // Positions in the same list of lines give the order of arrival: the page has to learn how the
  // run ended before it hears that the terminal is gone.
  EXPECT_LT(last_test, index_of(lines, "pty-exit-cut"));
  const ojson& run = lines[static_cast<size_t>(last_test)]["payload"]["run"];
  EXPECT_EQ(run["status"], "interrupted");
  EXPECT_TRUE(run.contains("endedAt"));
  EXPECT_EQ(run["runner"], "Cargo");
  EXPECT_EQ(d.finish(), 0);
}

// Rust's test harness ends each coloured outcome with "ESC ( B ESC [ m" on an
// xterm: the run's output shows the lines as the terminal does.
TEST_F(TestingDriverTest, ACargoRunsOutputHoldsNoCharsetLetters) {
  DriverClient d(sandbox.options());
  const std::string script =
      "printf 'running 2 tests\\r\\ntest a ... \\033[32mok\\033(B\\033[m\\r\\n"
      "test b ... \\033[31mFAILED\\033(B\\033[m\\r\\n\\r\\n"
      "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\\r\\n'";
  ASSERT_TRUE(ensure(d, "cargo", script).contains("ok"));
  ASSERT_TRUE(d.wait_event("pty-exit-cargo"));
  auto seen = events(d, "cargo");
  ASSERT_FALSE(seen.empty());
  const ojson& run = seen.back()["run"];
  EXPECT_EQ(run["runner"], "Cargo");
  EXPECT_EQ(std::make_tuple(run["passed"], run["failed"]), std::make_tuple(1, 1));
  ASSERT_TRUE(run.contains("output")) << run.dump();
  std::vector<std::string> output;
  for (const auto& line : run["output"]) output.push_back(line.get<std::string>());
  // find compares whole lines, so a "B" left over from the charset sequence, as in "test a ...
  // okB", would fail here.
  EXPECT_NE(std::find(output.begin(), output.end(), "test a ... ok"), output.end()) << run["output"].dump();
  EXPECT_NE(std::find(output.begin(), output.end(), "test b ... FAILED"), output.end()) << run["output"].dump();
  EXPECT_EQ(d.finish(), 0);
}

// A sequence with intermediates ends only at its final byte: a line end or a
// new ESC inside it does what it does in a terminal, so no outcome is merged
// into the line before it or keeps its colour's letters.
TEST_F(TestingDriverTest, ALineEndOrEscapeInsideACharsetSequenceStillCounts) {
  DriverClient d(sandbox.options());
  // "stty -opost" stops the terminal from putting a carriage return before each newline, so the
  // bare newline placed inside the first "ESC (" arrives as written. In test b a new ESC cuts off
  // an unfinished "ESC (" just before the colour.
  const std::string script =
      "stty -opost; printf 'running 3 tests\\r\\ntest a ... ok\\033(\\n"
      "\\033[mtest b ... \\033(\\033[32mok\\033(B\\033[m\\r\\n"
      "test c ... \\033[31mFAILED\\033(B\\033[m\\r\\n\\r\\n"
      "test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\\r\\n'";
  ASSERT_TRUE(ensure(d, "cargo", script).contains("ok"));
  ASSERT_TRUE(d.wait_event("pty-exit-cargo"));
  auto seen = events(d, "cargo");
  ASSERT_FALSE(seen.empty());
  const ojson& run = seen.back()["run"];
  // If the newline inside the sequence were swallowed, test b would run on from test a's line and
  // the count of passes would fall short of 2.
  EXPECT_EQ(std::make_tuple(run["passed"], run["failed"]), std::make_tuple(2, 1)) << run.dump();
  ASSERT_TRUE(run.contains("output")) << run.dump();
  std::vector<std::string> output;
  for (const auto& line : run["output"]) output.push_back(line.get<std::string>());
  for (const std::string line : {"test a ... ok", "test b ... ok", "test c ... FAILED"})
    EXPECT_NE(std::find(output.begin(), output.end(), line), output.end()) << line << " in " << run["output"].dump();
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TestingDriverTest, ATerminalWithoutTestsGetsNoEvent) {
  DriverClient d(sandbox.options());
  ASSERT_TRUE(ensure(d, "plain", "echo compiling; echo done; read go").contains("ok"));
  // Waits for some output first, so the null below is the answer for a terminal that has already
  // printed something. The final "read go" keeps the shell alive meanwhile.
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& line : d.lines())
      if (line.value("event", "") == "pty-data-plain") return true;
    return false;
  }, 10s));
  EXPECT_EQ(d.call("pty_test_run", {{"sessionId", "plain"}})["ok"], nullptr);
  // An id that no terminal was started with reads the same as a terminal without a run.
  EXPECT_EQ(d.call("pty_test_run", {{"sessionId", "nobody"}})["ok"], nullptr);
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "plain"}, {"data", "\n"}})["ok"], nullptr);
  ASSERT_TRUE(d.wait_event("pty-exit-plain"));
  // Looked at after the exit, so an event sent late, as the terminal closes, would be caught too.
  EXPECT_TRUE(events(d, "plain").empty());
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::testing
