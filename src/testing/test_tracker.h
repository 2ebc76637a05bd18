#pragma once
// The test run of one terminal: fed line by line (through its own line
// decoder), it decides when a run starts, continues, ends and how, and keeps
// bounded counts, results and output. Every change of what the page sees steps
// `revision` and sets `changed`; a new run also sets `started`. No lock of its
// own: its owner (the publishing record) holds one around every call.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/terminal_lines.h"
#include "testing/test_signals.h"

namespace qm::testing {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPassed = "passed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// The last lines of a run's output, oldest first, at most `kLimit`. A new line
// takes the storage of a line cleared or dropped before: runs may start every
// few lines, and a long run drops its oldest line for every new one.
class OutputLines {
 public:
  static constexpr size_t kLimit = 600;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const OutputLines* lines, size_t index) : lines_(lines), index_(index) {}
    reference operator*() const { return (*lines_)[index_]; }
    pointer operator->() const { return &(*lines_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const OutputLines* lines_ = nullptr;
    size_t index_ = 0;
  };

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::string& operator[](size_t index) const { return slots_[(first_ + index) % kLimit]; }
  const std::string& front() const { return (*this)[0]; }
  const std::string& back() const { return (*this)[count_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // Adds the line; with `kLimit` lines the oldest is dropped.
  void push(std::string_view line);
  void clear();

 private:
  std::vector<std::string> slots_;  // grows to kLimit; then a ring from first_
  size_t first_ = 0;
  size_t count_ = 0;
  bool long_kept_ = false;  // a line longer than kept storage came since clear()
};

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
  OutputLines output;
};

// A run's result names with their last status, oldest first, and which of them
// a Go package line is still to prefix. Open addressing over entries that stay
// put, with each entry's hash kept: a name is hashed once to be found or
// added, and once more only when it is renamed. Entries are reused, each with
// a stamp that changes when it is let go, so a reference to one can be checked.
// The names lie back to back in one text, in the order stored, rather than in
// storage of their own: a large run stores thousands, each renamed once.
class ResultNames {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    size_t offset = 0;  // of the name in the names' text
    size_t length = 0;
    size_t hash = 0;
    TestStatus status = TestStatus::Passed;
    uint32_t older = kNone, newer = kNone;
    uint32_t pending = 0;  // position in the pending list + 1; 0: not pending
    uint32_t stamp = 0;
  };
  // Where a name was looked for: its entry (kNone when absent) and, when
  // absent, the slot that add() fills.
  struct Place {
    uint32_t entry;
    size_t slot;
    size_t hash;
  };

  // Also for run headers: a fast hash of short texts.
  static size_t hash_of(std::string_view text);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Entry& operator[](uint32_t entry) { return entries_[entry]; }
  const Entry& operator[](uint32_t entry) const { return entries_[entry]; }
  // Valid until the next add, rename or clear.
  std::string_view name(uint32_t entry) const {
    return std::string_view(text_.data() + entries_[entry].offset, entries_[entry].length);
  }
  uint32_t oldest() const { return oldest_; }

  Place find(std::string_view name) const { return find(name, hash_of(name)); }
  Place find(std::string_view name, size_t hash) const;
  bool contains(std::string_view name) const { return find(name).entry != kNone; }
  // Adds the name, absent at `place`, as the newest.
  uint32_t add(const Place& place, std::string_view name, TestStatus status);
  void erase(uint32_t entry);
  // Renames the entry to `name` and makes it the newest. An entry of that name
  // already is erased first: true then.
  bool rename(uint32_t entry, std::string_view name);
  // Lets every name go; entries' storage is kept for the next run's names.
  void clear();

  // Names a package line will prefix, in the order first marked.
  void mark_pending(uint32_t entry);
  bool pending(uint32_t entry) const { return entries_[entry].pending != 0; }
  template <typename Each>
  void take_pending(Each each) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      const uint32_t entry = pending_[i];
      if (entry == kNone) continue;  // let go since
      entries_[entry].pending = 0;
      each(entry);
    }
    pending_.clear();
  }

 private:
  size_t slot_of(uint32_t entry) const;
  void free_slot(size_t slot);
  void grow();
  void link_newest(uint32_t entry);
  void unlink(uint32_t entry);
  // Puts the entry's name at the end of the text, which is written again
  // without the names let go once they are most of it.
  void store_name(Entry& e, std::string_view name);

  std::string text_;
  size_t live_bytes_ = 0;  // of text_, in names still held
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;        // entries not in use
  // The low half of the entry's hash above entry + 1 (0: free), so that probing
  // and moving slots read no entry; a power of two, at most half full.
  std::vector<uint64_t> slots_;
  std::vector<uint32_t> pending_;     // entries, kNone where let go
  size_t count_ = 0;
  uint32_t oldest_ = kNone, newest_ = kNone;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
using WallClock = std::function<uint64_t()>;
uint64_t system_now_ms();

class TestTracker final : public LineReceiver {
 public:
  static constexpr size_t kMaxResults = 500;
  static constexpr size_t kMaxOutputLines = OutputLines::kLimit;
  static constexpr size_t kMaxOutputChars = 16384;
  static constexpr size_t kMaxResultNames = 10000;
  static constexpr size_t kMaxHeaders = 128;

  explicit TestTracker(std::string session_id, WallClock clock = system_now_ms);
  // Not copied: it keeps a view of its own run's runner.
  TestTracker(const TestTracker&) = delete;
  TestTracker& operator=(const TestTracker&) = delete;

  // Raw output of the terminal, in order.
  void push(std::string_view bytes) { lines_.push(bytes, *this); }
  // The output has ended: the last partial line, then a running run is interrupted.
  void finish();
  void observe_line(const TerminalLine& line) override;

  const std::optional<TestRun>& run() const {
    if (status_pending_) write_status();
    return run_;
  }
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
  // The entry of a listed result's name, as it was when listed.
  struct ResultRef {
    uint32_t entry;
    uint32_t stamp;
  };

  [[gnu::noinline]] void observe_signal(const TerminalLine& line, const TestSignalView& signal);
  void start_run(std::string_view runner);
  void mark_changed();
  // The status is written into the run when the run is read: runs may start
  // and end every few lines.
  void set_status(std::string_view status) {
    status_ = status;
    status_pending_ = true;
  }
  void write_status() const;
  void set_running();
  void set_running_flag(bool running);
  void keep_output(std::string_view text);
  bool header_seen(std::string_view text) const;
  bool header_seen(std::string_view text, size_t hash) const;
  void remember_header(std::string_view text);
  void prefix_go_names(std::string_view package);
  void record_result(const TestSignalView& signal);
  // Whether the listed result's name is one a package line is to prefix.
  bool pending_result(size_t index) const;
  void drop_oldest_result();
  // Keeps the results (with their references) for whose index `keep` holds, in order.
  template <typename Keep>
  void keep_results(Keep keep);
  // Assigns the text, in spare storage when it needs allocated storage.
  void fill(std::string& into, std::string_view text);
  void keep_spare(std::string&& text);
  void apply_counts(const TestCounts& counts, bool reset);
  uint64_t& count_of(TestStatus status);

  mutable std::optional<TestRun> run_;
  std::string session_id_;
  WallClock clock_;
  // Storage of ended runs' result names and of names let go, for new names:
  // runs may start every few lines.
  std::vector<std::string> spare_strings_;
  std::string name_;  // the name of the result being recorded
  struct SeenHeader {
    size_t hash;
    std::string text;
  };
  // Every run's start asks, so headers are kept without a node each: a ring
  // (grows to kMaxHeaders; then the oldest at seen_first_ makes room) and an
  // open-addressing index by hash whose slots hold ring positions + 1 (0: free).
  std::size_t header_slot(std::string_view text, size_t hash) const;
  void unindex_header(size_t position);
  std::vector<SeenHeader> seen_headers_;
  size_t seen_first_ = 0;
  static constexpr size_t kHeaderIndexSize = 8 * kMaxHeaders;  // at most an eighth full: short probes
  static_assert(kMaxHeaders < 256 && (kHeaderIndexSize & (kHeaderIndexSize - 1)) == 0);
  std::array<uint8_t, kHeaderIndexSize> header_index_{};
  ResultNames names_;
  std::deque<ResultRef> result_refs_;  // one for each of the run's results
  std::string renamed_;  // storage for a name being renamed
  std::string suite_;
  Counts baseline_;
  uint64_t generation_;
  uint64_t revision_ = 0;
  bool failed_ = false;
  bool go_verbose_ = false;
  bool changed_ = false;
  bool running_ = false;  // the status is "running", looked at on every line
  // The runner while running, as every line's classification takes it: kept
  // rather than built per line, which stalls on the stores just made. Set only
  // with running_, after the runner is.
  std::optional<std::string_view> running_runner_;
  std::string_view status_;  // one of the status constants
  mutable bool status_pending_ = false;
  bool started_ = false;
  TerminalLineDecoder lines_;
};

}  // namespace qm::testing
