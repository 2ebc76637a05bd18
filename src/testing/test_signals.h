#pragma once
// What one line of terminal output means for test tracking, for eight runners.
// Stateless: the tracker passes the runner of its running run, and many rules
// apply only while no run runs or while one of the matching runner does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::testing {

// a + b, held at the largest value instead of wrapping.
uint64_t add_saturating(uint64_t a, uint64_t b);

// The runner names, as the page sees them.
inline constexpr std::string_view kRunnerGo = "Go";
inline constexpr std::string_view kRunnerVitest = "Vitest";
inline constexpr std::string_view kRunnerPlaywright = "Playwright";
inline constexpr std::string_view kRunnerPytest = "pytest";
inline constexpr std::string_view kRunnerCargo = "Cargo";
inline constexpr std::string_view kRunnerBun = "Bun";
inline constexpr std::string_view kRunnerNode = "Node";
inline constexpr std::string_view kRunnerJest = "Jest";

enum class TestStatus { Passed, Failed, Skipped };
std::string_view test_status_text(TestStatus status);  // "passed", "failed", "skipped"

struct TestResult {
  std::string name;
  TestStatus status = TestStatus::Passed;
  bool operator==(const TestResult&) const = default;
};

struct TestCounts {
  std::optional<uint64_t> passed, failed, skipped;
  bool operator==(const TestCounts&) const = default;
};

struct TestSignal {
  std::optional<uint64_t> total;
  std::optional<TestCounts> counts;
  std::optional<std::string> suite;
  std::optional<std::string> package;
  std::optional<TestResult> result;
  std::optional<std::string_view> runner;  // one of the runner names above
  bool start = false;
  bool restart = false;
  bool reset_counts = false;
  bool end = false;
  bool failed = false;
  bool operator==(const TestSignal&) const = default;
};

// The same signal with its texts pointing into the classified line (valid as
// long as the line): the tracker reads one for every line that carries one.
struct TestResultView {
  std::string_view name;
  TestStatus status = TestStatus::Passed;
};
struct TestSignalView {
  // Each member starts as its initializer says; provided so that a signal made
  // in place is not first cleared whole, byte by byte, on every line.
  TestSignalView() noexcept {}

  std::optional<uint64_t> total;
  std::optional<TestCounts> counts;
  std::optional<std::string_view> suite;
  std::optional<std::string_view> package;
  std::optional<TestResultView> result;
  std::optional<std::string_view> runner;
  bool start = false;
  bool restart = false;
  bool reset_counts = false;
  bool end = false;
  bool failed = false;
};

// `running`: the runner of the current run while it is running, else none.
// The line is one decoded terminal line (valid UTF-8, no line feed).
TestSignal classify_line(std::string_view line, std::optional<std::string_view> running);
// The same as a view into the line, and none for a line whose signal is empty
// (most lines: a cheap look turns them away), so that such a line costs no signal.
std::optional<TestSignalView> classify_carrying_line(std::string_view line, std::optional<std::string_view> running);

// The line after trimming, with leading box-drawing bars removed.
std::string_view normalize_line(std::string_view line);
// The passed, failed and skipped counts printed in a (normalised) line.
TestCounts summary_counts(std::string_view line);
bool runner_allows(std::optional<std::string_view> running, std::string_view name);
// A captured number: ASCII digits 0 to 9 that fit 64 bits, else none.
std::optional<uint64_t> parse_count(std::string_view digits);
// The same into `into` (left alone when there is none), for a caller that
// sums many: a returned optional is read back through memory.
bool parse_count_into(std::string_view digits, uint64_t& into);

}  // namespace qm::testing
