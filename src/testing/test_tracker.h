#pragma once
// The test run of one terminal: fed line by line (through its own line
// decoder), it decides when a run starts, continues, ends and how, and keeps
// bounded counts, results and output. Every change of what the page sees steps
// `revision` and sets `changed`; a new run also sets `started`. No lock of its
// own: its owner (the publishing record) holds one around every call.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "testing/terminal_lines.h"
#include "testing/test_signals.h"

namespace qm::testing {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPassed = "passed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

struct TestRun {
  uint64_t id = 0;
  std::string session_id;
  std::string runner;
  std::string status;
  uint64_t started_at = 0;  // milliseconds since the Unix epoch
  std::optional<uint64_t> ended_at;
  std::optional<uint64_t> total;
  uint64_t passed = 0, failed = 0, skipped = 0;
  std::deque<TestResult> results;  // oldest first, one per name
  std::deque<std::string> output;  // oldest first
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
using WallClock = std::function<uint64_t()>;
uint64_t system_now_ms();

class TestTracker final : public LineReceiver {
 public:
  static constexpr size_t kMaxResults = 500;
  static constexpr size_t kMaxOutputLines = 600;
  static constexpr size_t kMaxOutputChars = 16384;
  static constexpr size_t kMaxResultNames = 10000;
  static constexpr size_t kMaxHeaders = 128;

  explicit TestTracker(std::string session_id, WallClock clock = system_now_ms);

  // Raw output of the terminal, in order.
  void push(std::string_view bytes) { lines_.push(bytes, *this); }
  // The output has ended: the last partial line, then a running run is interrupted.
  void finish();
  void observe_line(const TerminalLine& line) override;

  const std::optional<TestRun>& run() const { return run_; }
  uint64_t generation() const { return generation_; }
  uint64_t revision() const { return revision_; }
  // Read and clear.
  bool take_changed() { return std::exchange(changed_, false); }
  bool take_started() { return std::exchange(started_, false); }
  bool changed() const { return changed_; }

 private:
  struct Counts {
    uint64_t passed = 0, failed = 0, skipped = 0, total = 0;
  };
  struct Key {
    TestStatus status;
    std::list<const std::string*>::iterator order;
  };

  void start_run(std::string_view runner);
  void mark_changed();
  void set_running();
  void keep_output(std::string_view text);
  bool header_seen(std::string_view text) const;
  bool header_seen(std::string_view text, size_t hash) const;
  void remember_header(std::string_view text);
  void prefix_go_names(std::string_view package);
  void record_result(const TestSignalView& signal);
  void order_new_key(std::unordered_map<std::string, Key>::iterator added);
  void apply_counts(const TestCounts& counts, bool reset);
  uint64_t& count_of(TestStatus status);

  std::optional<TestRun> run_;
  std::string session_id_;
  WallClock clock_;
  std::vector<std::string> spare_lines_;  // storage of ended runs' output lines
  struct SeenHeader {
    size_t hash;
    std::string text;
  };
  // Oldest first; looked up by hash, as every run's start asks.
  std::list<SeenHeader> seen_headers_;
  std::unordered_multimap<size_t, std::list<SeenHeader>::const_iterator> headers_by_hash_;
  std::unordered_map<std::string, Key> result_keys_;
  std::list<const std::string*> result_order_;  // keys of result_keys_, oldest first
  std::unordered_set<std::string> go_names_;
  std::string suite_;
  Counts baseline_;
  uint64_t generation_;
  uint64_t revision_ = 0;
  bool failed_ = false;
  bool go_verbose_ = false;
  bool changed_ = false;
  bool running_ = false;  // run_->status is "running", looked at on every line
  bool started_ = false;
  TerminalLineDecoder lines_;
};

}  // namespace qm::testing
