#include "testing/test_signals.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/test_patterns.h"

namespace qm::testing {

void PrintTo(const TestSignal& s, std::ostream* os) {
  *os << "{start=" << s.start << " restart=" << s.restart << " end=" << s.end << " failed=" << s.failed
      << " reset=" << s.reset_counts << " runner=" << s.runner.value_or("-") << " total="
      << (s.total ? std::to_string(*s.total) : "-") << " suite=" << s.suite.value_or("-")
      << " package=" << s.package.value_or("-");
  if (s.result) *os << " result=" << s.result->name << ":" << test_status_text(s.result->status);
  if (s.counts)
    *os << " counts=" << (s.counts->passed ? std::to_string(*s.counts->passed) : "-") << "/"
        << (s.counts->failed ? std::to_string(*s.counts->failed) : "-") << "/"
        << (s.counts->skipped ? std::to_string(*s.counts->skipped) : "-");
  *os << "}";
}

namespace {

using R = std::optional<std::string_view>;

TestSignal result(std::string name, TestStatus status, std::optional<std::string_view> runner = std::nullopt) {
  TestSignal s;
  s.result = TestResult{std::move(name), status};
  s.runner = runner;
  return s;
}
TestSignal start(std::string_view runner, bool restart = false, std::optional<uint64_t> total = std::nullopt) {
  TestSignal s;
  s.start = true;
  s.restart = restart;
  s.runner = runner;
  s.total = total;
  return s;
}
TestSignal summary(TestCounts counts, std::optional<uint64_t> total, bool end = true, bool reset = true,
                   bool failed = false) {
  TestSignal s;
  s.counts = counts;
  s.total = total;
  s.end = end;
  s.reset_counts = reset;
  s.failed = failed;
  return s;
}
TestSignal ended(bool failed, std::optional<uint64_t> total = std::nullopt) {
  TestSignal s;
  s.end = true;
  s.failed = failed;
  s.total = total;
  return s;
}

TEST(ClassifyLine, SampleTable) {
  const auto F = TestStatus::Failed, P = TestStatus::Passed, S = TestStatus::Skipped;
  TestSignal go_package = result("app/util", P, kRunnerGo);
  go_package.package = "app/util";
  go_package.end = true;
  TestSignal go_fail;
  go_fail.runner = kRunnerGo;
  go_fail.end = true;
  go_fail.failed = true;
  TestSignal cargo_suite;
  cargo_suite.runner = kRunnerCargo;
  cargo_suite.suite = "unittests src/lib.rs";
  TestSignal doc_suite = cargo_suite;
  doc_suite.suite = "mycrate";
  TestSignal files_failed;
  files_failed.failed = true;
  TestCounts only_passed{4, std::nullopt, std::nullopt};

  struct Case {
    std::string line;
    R running;
    TestSignal expected;
  };
  const Case cases[] = {
      {"│ ✓ src/a.test.ts (3 tests) 12ms", kRunnerVitest, result("src/a.test.ts (3 tests) 12ms", P)},
      {"✓ adds numbers (5ms)", kRunnerVitest, {}},
      {"✓ adds numbers (5ms)", std::nullopt, result("adds numbers", P)},
      {"✓ adds numbers (5ms)", kRunnerJest, result("adds numbers", P)},
      {"✓ adds numbers (5ms)", kRunnerPlaywright, result("adds numbers", P)},
      {"✓ adds numbers (5ms)", kRunnerPytest, {}},
      {"× adds numbers", std::nullopt, result("adds numbers", F)},
      {"- adds numbers", std::nullopt, result("adds numbers", S)},
      {"√ adds numbers", std::nullopt, result("adds numbers", P)},
      {"✓ 3 numbered (1.5 s)", std::nullopt, result("numbered", P)},
      {"Tests  2 failed | 5 passed (7)", std::nullopt, summary({5, 2, std::nullopt}, 7)},
      {"Tests:       1 failed, 2 passed, 3 total", std::nullopt, summary({2, 1, std::nullopt}, 3)},
      {"Tests: 4 passed", kRunnerJest, summary({4, std::nullopt, std::nullopt}, 4)},
      {"Tests: none", std::nullopt, {}},
      {"test result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s",
       std::nullopt, summary({3, 1, 0}, std::nullopt, true, true, true)},
      {"No test files found, exiting with code 0", std::nullopt, ended(false, 0)},
      {"No tests found", std::nullopt, ended(true, 0)},
      {"ok\tapp/util\t0.012s", kRunnerGo, go_package},
      {"ok\tapp/util\t0.012s", kRunnerJest, {}},
      {"FAIL", kRunnerGo, go_fail},
      {"FAIL", std::nullopt, go_fail},
      {"FAIL src/a.test.ts", kRunnerJest, result("src/a.test.ts", F, kRunnerJest)},
      {"RERUN src/a.ts x1", std::nullopt, start(kRunnerVitest, true)},
      {"RERUN src/a.ts x1", kRunnerVitest, start(kRunnerVitest, true)},
      {"RERUN\tsrc/a.ts", std::nullopt, {}},
      {"running 3 tests", kRunnerPytest, start(kRunnerCargo, false, 3)},
      {"running 99999999999999999999 tests", std::nullopt, start(kRunnerCargo)},
      {"# pass 4", kRunnerNode, summary(only_passed, std::nullopt, false, false)},
      {"# tests 4", kRunnerNode, [] { TestSignal s; s.total = 4; return s; }()},
      {"# duration_ms 12.5", kRunnerNode, ended(false)},
      {"TAP version 13", std::nullopt, start(kRunnerNode)},
      {"not ok 2 - subtracts", kRunnerNode, result("subtracts", F)},
      {"ok 3 - multiplies # SKIP not ready", kRunnerNode, result("multiplies # SKIP not ready", S)},
      {" RUN  v3.2.4 /work/app", std::nullopt, start(kRunnerVitest)},
      {"Running 12 tests using 4 workers", std::nullopt, start(kRunnerPlaywright, false, 12)},
      {"============ test session starts ============", std::nullopt, start(kRunnerPytest)},
      {"tests/test_a.py::test_one PASSED   [ 50%]", kRunnerPytest, result("tests/test_a.py::test_one", P)},
      {"===== 1 failed, 2 passed in 0.12s =====", kRunnerPytest, summary({2, 1, std::nullopt}, std::nullopt, true, true, true)},
      {"===== no tests ran in 0.01s =====", std::nullopt, ended(true)},
      {"Finished `test` profile [unoptimized] target(s) in 0.5s", std::nullopt, start(kRunnerCargo, true)},
      {"Running unittests src/lib.rs (target/debug/deps/x-1)", kRunnerCargo, cargo_suite},
      {"Doc-tests mycrate", std::nullopt, doc_suite},
      {"test tests::adds ... ok", kRunnerCargo, result("tests::adds", P)},
      {"test tests::slow ... ignored", kRunnerCargo, result("tests::slow", S)},
      {"bun test v1.1.0 (abc)", std::nullopt, start(kRunnerBun)},
      {"(fail) math > divides [0.1ms]", kRunnerBun, result("math > divides [0.1ms]", F)},
      {"Ran 5 tests across 2 files. [12.00ms]", kRunnerBun, ended(false, 5)},
      {"3 fail", kRunnerBun, summary({std::nullopt, 3, std::nullopt}, std::nullopt, false, false)},
      {"=== RUN   TestAdd", std::nullopt, start(kRunnerGo)},
      {"--- FAIL: TestAdd (0.00s)", kRunnerGo, result("TestAdd", F)},
      {"?   \tapp/cmd\t[no test files]", kRunnerGo, [] {
         TestSignal s = result("app/cmd", TestStatus::Skipped, kRunnerGo);
         s.package = "app/cmd";
         s.end = true;
         return s;
       }()},
      {"$ go test ./...", kRunnerGo, start(kRunnerGo, true)},
      {"Test Files  1 failed | 3 passed (4)", std::nullopt, files_failed},
      {"PASS  src/b.test.js", std::nullopt, result("src/b.test.js", P, kRunnerJest)},
      {"RUNS  src/b.test.js", std::nullopt, start(kRunnerJest)},
      {"3 passed (1.2s)", kRunnerPlaywright, summary({3, std::nullopt, std::nullopt}, std::nullopt, true, false)},
      {"PASS Waiting for file changes...", kRunnerVitest, ended(false)},
      {"compiling quillmere v0.4.3", std::nullopt, {}},
      {"   ", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " with " + std::string(c.running.value_or("nothing")) + " running");
    EXPECT_EQ(classify_line(c.line, c.running), c.expected);
  }
}

TEST(ClassifyLine, CountsAndNumbers) {
  EXPECT_EQ(summary_counts("3 passed 2 passed"), (TestCounts{5, std::nullopt, std::nullopt}));
  EXPECT_EQ(summary_counts("nothing here"), TestCounts{});
  EXPECT_EQ(summary_counts("0 passed, 2 Failures, 1 todo, 4 deselected"), (TestCounts{0, 2, 5}));
  // Digits beyond ASCII match \d but do not parse: the count is there, adding 0.
  EXPECT_EQ(summary_counts("٣ passed"), (TestCounts{0, std::nullopt, std::nullopt}));
  EXPECT_EQ(summary_counts("18446744073709551615 passed 1 passed"),
            (TestCounts{18446744073709551615ull, std::nullopt, std::nullopt}));

  EXPECT_EQ(parse_count("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_count("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_count("١٢"), std::nullopt);
  EXPECT_EQ(parse_count(""), std::nullopt);

  EXPECT_EQ(normalize_line("  │┃  ✓ a  "), "✓ a");
  EXPECT_EQ(normalize_line("│ ┃ a"), "┃ a");  // bars are taken off only while they follow each other
  EXPECT_TRUE(runner_allows(std::nullopt, kRunnerGo));
  EXPECT_FALSE(runner_allows(kRunnerJest, kRunnerGo));
}

// The counts of a line, pattern by pattern through the written expressions.
TestCounts written_counts(std::string_view line) {
  TestCounts out;
  const std::pair<TestPattern, std::optional<uint64_t>*> kinds[] = {
      {TestPattern::PASS_COUNT, &out.passed}, {TestPattern::FAIL_COUNT, &out.failed},
      {TestPattern::SKIP_COUNT, &out.skipped}};
  for (auto [pattern, into] : kinds) {
    for (size_t at = 0;;) {
      auto m = match_written_test_pattern(pattern, line, at);
      if (!m) break;
      *into = add_saturating(into->value_or(0), parse_count(m.group(line, 1)).value_or(0));
      at = m.groups[0]->second > at ? m.groups[0]->second : at + 1;
    }
  }
  return out;
}

TEST(ClassifyLine, SummaryCountsEqualThePatternsOneByOne) {
  const std::string_view pieces[] = {"1", "23", "007", " ", "  ", "\t", "passed", "pass", "PASSED", "fail",
                                     "failed", "Failures", "failure", "skip", "skipped", "todo", "ignored",
                                     "deselected", "x", "_", ",", ";", "(", ")", "s", "ed", "٣", "\u00a0", "é",
                                     "18446744073709551615", "18446744073709551616", "9999999999", "TODO",
                                     "Skip", "IGNORED", "FaIlUrEs", "      ", "\v", "\r"};
  std::mt19937 rng(31337);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(summary_counts(line), written_counts(line)) << line;
  }
  for (std::string_view line : {"3 passed, 2 failed, 1 skipped", "Tests: 1 failed | 4 passed (5)", "12passed 3 passed",
                                "1 passed2 failed", "4 skipped 5 todo 6 ignored", "7  \t Passed; 8 FAILURES"})
    EXPECT_EQ(summary_counts(line), written_counts(line)) << line;
}

// Lines on both sides of the length where the look at a whole line changes its
// way: the same signals, for ASCII and wide test ids, and none without an outcome.
TEST(ClassifyLine, SignalsHoldAtEveryLengthAroundTheLongLineLook) {
  for (size_t pad = 90; pad <= 150; ++pad) {
    for (std::string id : {"tests/test_x.py::test_a", "tests/test_é.py::test_│"}) {
      id += std::string(pad, 'x');
      const std::string line = "  " + id + " FAILED   [ 50%]";
      const TestSignal signal = classify_line(line, kRunnerPytest);
      ASSERT_TRUE(signal.result.has_value()) << line.size();
      EXPECT_EQ(signal.result->name, id);
      EXPECT_EQ(signal.result->status, TestStatus::Failed);
      EXPECT_EQ(classify_line(id + " FAILED", std::nullopt), signal) << line.size();
      EXPECT_EQ(classify_line(id + " FAILE", kRunnerPytest), TestSignal{}) << line.size();
      EXPECT_EQ(classify_line(std::string(pad, ':') + " PASS", kRunnerPytest), TestSignal{}) << line.size();
    }
  }
}

// Long lines whose "::" comes after single colons, at every place within and
// across sixteen-byte blocks and near the line's end, or not at all.
TEST(ClassifyLine, LongLinesFindTheirDoubleColonBehindSingleOnes) {
  for (size_t colons = 0; colons <= 40; ++colons) {
    for (size_t shift = 0; shift < 3; ++shift) {
      for (const bool pad_first : {false, true}) {
        std::string id = std::string(shift, 'a');
        for (size_t k = 0; k < colons; ++k) id += k % 3 == 0 ? "bb:" : "b:";
        const std::string pad(130, 'x');
        id += pad_first ? pad + "tests/test_x.py::test_a" : "tests/test_x.py::test_a" + pad;
        const TestSignal signal = classify_line(id + " PASSED", kRunnerPytest);
        ASSERT_TRUE(signal.result.has_value()) << id;
        EXPECT_EQ(signal.result->name, id);
        std::string single = id;
        single.replace(single.find("::"), 2, ":_");
        EXPECT_FALSE(classify_line(single + " PASSED", kRunnerPytest).result.has_value()) << single;
      }
    }
  }
}

}  // namespace
}  // namespace qm::testing
