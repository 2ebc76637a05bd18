#include "testing/test_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qm::testing {
namespace {

// The names table against a list of names, oldest first, through adds,
// erases and renames onto new and present names, with enough names that
// probe chains run long, the table grows and is cleared, and the names'
// text is written again.
TEST(ResultNamesTest, AgreesWithAListOfNamesThroughRenamesAndErases) {
  std::mt19937 rng(99);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Long enough, some of them, that the names' text is written again many times over.
  auto random_name = [&] {
    const size_t n = pick(3000);
    return "n" + std::to_string(n) + std::string(n % 97, 'x');
  };
  ResultNames names;
  std::vector<std::string> model;
  for (int step = 0; step < 60000; ++step) {
    const size_t op = pick(100);
    if (op == 0 && pick(20) == 0) {
      names.clear();
      model.clear();
    } else if (op < 50 || model.empty()) {
      const std::string name = random_name();
      const ResultNames::Place place = names.find(name);
      const bool present = std::find(model.begin(), model.end(), name) != model.end();
      ASSERT_EQ(place.entry != ResultNames::kNone, present) << name;
      if (!present) {
        names.add(place, name, TestStatus::Passed);
        model.push_back(name);
      }
    } else if (op < 65) {
      const std::string name = model[pick(model.size())];
      names.erase(names.find(name).entry);
      model.erase(std::find(model.begin(), model.end(), name));
    } else {
      const std::string from = model[pick(model.size())];
      // Half of the time onto a name that is there already.
      const std::string to = pick(2) ? model[pick(model.size())] : random_name();
      if (to == from) continue;
      const bool present = std::find(model.begin(), model.end(), to) != model.end();
      ASSERT_EQ(names.rename(names.find(from).entry, to), present) << from << " to " << to;
      if (present) model.erase(std::find(model.begin(), model.end(), to));
      model.erase(std::find(model.begin(), model.end(), from));
      model.push_back(to);
    }
    ASSERT_EQ(names.size(), model.size()) << "step " << step;
    if (step % 97 != 0) continue;
    std::vector<std::string> listed;
    for (uint32_t entry = names.oldest(); entry != ResultNames::kNone; entry = names[entry].newer)
      listed.emplace_back(names.name(entry));
    ASSERT_EQ(listed, model) << "step " << step;
    for (const std::string& name : model) ASSERT_TRUE(names.contains(name)) << name << " at step " << step;
  }
}

class TrackerTest : public ::testing::Test {
 protected:
  TestTracker tracker{"s1", [this] { return now; }};
  uint64_t now = 1000;

  // Feeds lines (each ended by CR LF) and reports whether anything changed.
  bool feed(std::initializer_list<std::string_view> lines) {
    std::string bytes;
    for (auto l : lines) bytes.append(l).append("\r\n");
    tracker.push(bytes);
    return tracker.take_changed();
  }
  const TestRun& run() { return *tracker.run(); }
  std::vector<std::pair<std::string, TestStatus>> results() {
    std::vector<std::pair<std::string, TestStatus>> out;
    for (const auto& r : run().results) out.emplace_back(r.name, r.status);
    return out;
  }
};

TEST_F(TrackerTest, LinesWithoutARunChangeNothing) {
  EXPECT_FALSE(feed({"compiling", "✓ adds numbers", "Tests: 3 passed", "test a ... ok"}));
  EXPECT_FALSE(tracker.run());
  EXPECT_EQ(tracker.revision(), 0u);
  EXPECT_FALSE(tracker.take_started());
}

TEST_F(TrackerTest, ALoneFailStartsAGoRunThatEndsFailed) {
  EXPECT_TRUE(feed({"FAIL"}));
  EXPECT_EQ(run().runner, "Go");
  EXPECT_EQ(run().status, "failed");
  EXPECT_EQ(run().ended_at, 1000u);
  EXPECT_EQ(run().id, 1u);
  EXPECT_TRUE(tracker.take_started());
}

TEST_F(TrackerTest, TapRunCountsAndEnds) {
  feed({"TAP version 13", "ok 1 - adds", "not ok 2 - subtracts", "ok 3 - later # SKIP not ready"});
  EXPECT_EQ(run().runner, "Node");
  EXPECT_EQ(run().status, "running");
  EXPECT_EQ(std::tie(run().passed, run().failed, run().skipped), std::make_tuple(1u, 1u, 1u));
  now = 2000;
  feed({"# tests 3", "# pass 1", "# fail 1", "# skipped 1", "# duration_ms 12.5"});
  EXPECT_EQ(run().status, "failed");
  EXPECT_EQ(run().total, 3u);
  EXPECT_EQ(run().started_at, 1000u);
  EXPECT_EQ(run().ended_at, 2000u);
  EXPECT_EQ(run().output.size(), 9u);
  EXPECT_EQ(run().output.front(), "TAP version 13");
}

TEST_F(TrackerTest, VitestHeadersRestartsAndForeignHeaders) {
  feed({"RUN 3.2.4 /work"});
  EXPECT_EQ(run().runner, "Vitest");
  feed({"RUN 3.2.4 /work"});
  EXPECT_EQ(run().id, 1u);  // the same header while it runs starts nothing new
  feed({"RERUN src/a.ts"});
  EXPECT_EQ(run().id, 2u);

  TestTracker py("s2", [] { return 5u; });
  py.push("===== test session starts =====\nRUN 3.2.4 /work\n");
  EXPECT_EQ(py.run()->runner, "pytest");
  EXPECT_EQ(py.run()->output.size(), 1u);  // the Vitest header is ignored entirely
}

TEST_F(TrackerTest, AFinishedRunTakesOnlyCountsAndEnds) {
  feed({"running 2 tests", "test a ... ok", "test result: ok. 1 passed; 0 failed; 0 ignored"});
  EXPECT_EQ(run().status, "passed");
  const size_t lines = run().output.size();
  EXPECT_FALSE(feed({"some later line"}));
  EXPECT_EQ(run().output.size(), lines);
  now = 3000;
  EXPECT_TRUE(feed({"test result: FAILED. 1 passed; 1 failed; 0 ignored"}));
  EXPECT_EQ(run().failed, 1u);
  EXPECT_EQ(run().status, "failed");
  EXPECT_EQ(run().ended_at, 3000u);
}

TEST_F(TrackerTest, ALaterResultReplacesTheEarlierOne) {
  feed({"TAP version 13", "ok 1 - a", "ok 2 - b", "not ok 3 - a"});
  EXPECT_EQ(std::tie(run().passed, run().failed), std::make_tuple(1u, 1u));
  EXPECT_EQ(results(), (std::vector<std::pair<std::string, TestStatus>>{{"b", TestStatus::Passed},
                                                                        {"a", TestStatus::Failed}}));
  const uint64_t revision = tracker.revision();
  feed({"not ok 4 - a"});
  EXPECT_EQ(std::tie(run().passed, run().failed), std::make_tuple(1u, 1u));
  EXPECT_EQ(tracker.revision(), revision + 1);  // output grew; no count moved
}

TEST_F(TrackerTest, GoVerboseAndPlainPackages) {
  feed({"=== RUN   TestA", "--- PASS: TestA (0.00s)", "ok  \tapp\t0.01s"});
  EXPECT_EQ(results(), (std::vector<std::pair<std::string, TestStatus>>{{"app › TestA", TestStatus::Passed},
                                                                        {"app", TestStatus::Passed}}));
  EXPECT_EQ(run().passed, 1u);
  EXPECT_EQ(run().status, "passed");
  // The next package's start lines reopen the same run.
  feed({"=== RUN   TestB", "--- FAIL: TestB (0.00s)", "FAIL\tlib\t0.02s"});
  EXPECT_EQ(run().id, 1u);
  EXPECT_EQ(std::tie(run().passed, run().failed), std::make_tuple(1u, 1u));
  EXPECT_EQ(run().status, "failed");
  EXPECT_EQ(run().results.back().name, "lib");
  // A package already in the run starts a new one.
  feed({"ok  \tapp\t0.01s"});
  EXPECT_EQ(run().id, 2u);

  TestTracker plain("s3", [] { return 1u; });
  plain.push("ok  \tapp/util\t0.012s\n");
  EXPECT_EQ(plain.run()->passed, 1u);
  EXPECT_EQ(plain.run()->status, "passed");
  EXPECT_EQ(plain.run()->runner, "Go");
}

TEST_F(TrackerTest, CargoSuitesAddUp) {
  feed({"Finished `test` profile [unoptimized + debuginfo] target(s) in 0.1s",
        "Running unittests src/lib.rs (target/debug/deps/a-1)", "running 2 tests", "test t::one ... ok",
        "test t::two ... ok", "test result: ok. 2 passed; 0 failed; 0 ignored"});
  EXPECT_EQ(run().status, "passed");
  EXPECT_EQ(run().total, 2u);
  feed({"Running tests/it.rs (target/debug/deps/it-2)", "running 1 test", "test three ... FAILED",
        "test result: FAILED. 0 passed; 1 failed; 0 ignored"});
  EXPECT_EQ(run().id, 1u);
  EXPECT_EQ(run().total, 3u);
  EXPECT_EQ(std::tie(run().passed, run().failed, run().skipped), std::make_tuple(2u, 1u, 0u));
  EXPECT_EQ(run().status, "failed");
  EXPECT_EQ(run().results.back().name, "tests/it.rs › three");
  EXPECT_EQ(run().results.front().name, "unittests src/lib.rs › t::one");
}

TEST_F(TrackerTest, RedrawnScreensAfterARun) {
  feed({"RUN v3.2.4 /work", "Tests  1 passed (1)"});
  EXPECT_EQ(run().status, "passed");
  tracker.push("\x1b[2J\x1b[HRUN v3.2.4 /work\r\nTests  1 passed (1)\r\n");
  EXPECT_FALSE(tracker.take_changed());
  EXPECT_EQ(run().id, 1u);
  tracker.push("\x1b[2J\x1b[HRUN v3.2.5 /other\r\n");
  EXPECT_TRUE(tracker.take_changed());
  EXPECT_EQ(run().id, 2u);
}

TEST_F(TrackerTest, RedrawnHeadersAreKnownWhileAmongTheLatest) {
  // Many more headers than are remembered, so that old ones make room again and again.
  const size_t count = 3 * TestTracker::kMaxHeaders + 17;
  auto header = [](size_t i) { return "RUN v3.2.4 /work/p" + std::to_string(i * 7919 % 100003); };
  for (size_t i = 0; i < count; ++i) feed({header(i), "Tests  1 passed (1)"});
  ASSERT_EQ(run().id, count);
  ASSERT_EQ(run().status, "passed");
  for (size_t i = count - TestTracker::kMaxHeaders; i < count; ++i) {
    tracker.observe_line(TerminalLine{header(i), true});
    ASSERT_FALSE(tracker.take_changed()) << header(i);
  }
  EXPECT_EQ(run().id, count);
  // The newest header no longer remembered starts a run when drawn again.
  tracker.observe_line(TerminalLine{header(count - TestTracker::kMaxHeaders - 1), true});
  EXPECT_TRUE(tracker.take_changed());
  EXPECT_EQ(run().id, count + 1);
}

TEST_F(TrackerTest, TheEndOfOutputInterruptsOrEndsTheRun) {
  feed({"TAP version 13", "ok 1 - a"});
  now = 4000;
  tracker.finish();
  EXPECT_EQ(run().status, "interrupted");
  EXPECT_EQ(run().ended_at, 4000u);

  TestTracker last("s4", [] { return 9u; });
  last.push("running 1 test\ntest a ... ok\ntest result: ok. 1 passed; 0 failed");
  EXPECT_EQ(last.run()->status, "running");
  last.finish();
  EXPECT_EQ(last.run()->status, "passed");
}

TEST_F(TrackerTest, BoundsDropTheOldest) {
  std::string bytes = "TAP version 13\n";
  for (int i = 0; i <= 10000; ++i) bytes += "ok " + std::to_string(i) + " - t" + std::to_string(i) + "\n";
  tracker.push(bytes);
  EXPECT_EQ(run().passed, 10001u);
  EXPECT_EQ(run().results.size(), 500u);
  EXPECT_EQ(run().output.size(), 600u);
  EXPECT_EQ(run().results.back().name, "t10000");
  // t0 was dropped from the names: it counts as new again.
  tracker.push("ok 1 - t0\nok 2 - t10000\n");
  EXPECT_EQ(run().passed, 10002u);
}

// A Go package's tests are named with the package when its line comes; a name
// dropped from the run's names before then keeps its plain name in the list,
// and one that came back is named once, with its latest result.
TEST_F(TrackerTest, GoNamesDroppedBeforeTheirPackageLine) {
  for (bool comes_back : {false, true}) {
    SCOPED_TRACE(comes_back ? "comes back" : "dropped");
    TestTracker go("s5", [] { return 1u; });
    std::string bytes;
    auto test = [&](const std::string& name, std::string_view outcome) {
      bytes += "=== RUN   " + name + "\n--- " + std::string(outcome) + ": " + name + " (0.00s)\n";
    };
    test("TestOld", "PASS");
    for (size_t i = 1; i < TestTracker::kMaxResultNames; ++i) test("TestN" + std::to_string(i), "PASS");
    test("TestOld", "FAIL");  // listed again, though its name stays the oldest
    test("TestLast", "PASS");  // one name too many: TestOld's goes
    if (comes_back) test("TestOld", "PASS");
    bytes += "ok  \tpkg\t0.1s\n";
    go.push(bytes);
    const auto& results = go.run()->results;
    ASSERT_EQ(results.size(), TestTracker::kMaxResults);
    std::vector<TestResult> last(results.end() - 4, results.end());
    if (comes_back) {
      EXPECT_EQ(last, (std::vector<TestResult>{{"pkg › TestN9999", TestStatus::Passed},
                                               {"pkg › TestLast", TestStatus::Passed},
                                               {"pkg › TestOld", TestStatus::Passed},
                                               {"pkg", TestStatus::Passed}}));
      EXPECT_EQ(results.front().name, "pkg › TestN9503");
    } else {
      EXPECT_EQ(last, (std::vector<TestResult>{{"pkg › TestN9999", TestStatus::Passed},
                                               {"TestOld", TestStatus::Failed},
                                               {"pkg › TestLast", TestStatus::Passed},
                                               {"pkg", TestStatus::Passed}}));
    }
    EXPECT_EQ(go.run()->passed, comes_back ? 10001u : 10000u);
    EXPECT_EQ(go.run()->failed, 1u);
  }
}

// Storage of dropped lines, of ended runs' lines and of their names is used
// again: the newest lines stay in order and no earlier text shows through.
TEST_F(TrackerTest, LaterRunsKeepTheirOwnLinesAndNames) {
  auto line = [](int i) {
    // Short, allocated and long lines in turn.
    const std::string name = i % 3 == 0 ? "t" : i % 3 == 1 ? "a longer test name" : std::string(300, 'x');
    return "ok " + std::to_string(i) + " - " + name + std::to_string(i);
  };
  std::string bytes = "TAP version 13\n";
  for (int i = 0; i < 700; ++i) bytes += line(i) + "\n";
  tracker.push(bytes + "# duration_ms 1\n");
  ASSERT_EQ(run().status, "passed");
  ASSERT_EQ(run().output.size(), 600u);
  std::vector<std::string> kept(run().output.begin(), run().output.end());
  EXPECT_EQ(kept.back(), "# duration_ms 1");
  for (size_t i = 0; i < 599; ++i) ASSERT_EQ(kept[i], line(static_cast<int>(i) + 101));

  for (int again = 0; again < 2; ++again) {
    feed({"TAP version 13", "ok 1 - a longer test name 1", "not ok 2 - t", "# duration_ms 2"});
    EXPECT_EQ(run().id, 2u + again);
    EXPECT_EQ(std::vector<std::string>(run().output.begin(), run().output.end()),
              (std::vector<std::string>{"TAP version 13", "ok 1 - a longer test name 1", "not ok 2 - t", "# duration_ms 2"}));
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, TestStatus>>{{"a longer test name 1", TestStatus::Passed},
                                                                          {"t", TestStatus::Failed}}));
    EXPECT_EQ(std::tie(run().passed, run().failed), std::make_tuple(1u, 1u));
  }
}

TEST_F(TrackerTest, GenerationsIncreaseAndIdsFollowRuns) {
  TestTracker a("a"), b("b");
  EXPECT_LT(a.generation(), b.generation());
  EXPECT_LT(tracker.generation(), a.generation());
  feed({"TAP version 13", "# duration_ms 1"});
  feed({"TAP version 13"});
  EXPECT_EQ(run().id, 2u);
  EXPECT_EQ(run().session_id, "s1");
}

}  // namespace
}  // namespace qm::testing
