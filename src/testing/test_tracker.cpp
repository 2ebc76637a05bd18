#include "testing/test_tracker.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/unicode_text.h"

namespace qm::testing {
namespace {

// The largest storage of a line or name kept for later ones.
constexpr size_t kSpareLineCapacity = 256;
// What a string holds without allocating.
const size_t kInlineChars = std::string().capacity();

// Shared by every tracker of the process: each takes the next value once.
std::atomic<uint64_t> next_generation{0};

constexpr std::string_view kNameSeparator = " \xE2\x80\xBA ";  // " › "

// Replaces the text of a string with the texts joined; none overlaps it. Done
// in place, without the calls of assign() and append(), for every kept line
// and name; cleared first, so that growing copies nothing.
template <typename... Texts>
[[gnu::always_inline]] inline void set_text(std::string& into, Texts... texts) {
  const size_t size = (texts.size() + ...);
  into.clear();
  // The size given to the writer may exceed the one asked for when the string grows.
  into.resize_and_overwrite(size, [&](char* out, size_t) {
    ((out = std::copy_n(texts.data(), texts.size(), out)), ...);
    return size;
  });
}

// The first `limit` characters of the text.
std::string_view first_chars(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;  // never more characters than bytes
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    if (count == limit) return text.substr(0, i);
    auto b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return text;
}

// The header as remembered: trim_unicode_white_space of the line, without
// walking the whole line when it ends in a visible ASCII character (always a
// character of its own, and not white space).
std::string_view header_text(std::string_view line) {
  if (line.empty()) return line;
  const auto last = static_cast<unsigned char>(line.back());
  if (last <= 0x20 || last >= 0x80) return trim_unicode_white_space(line);
  // ASCII white space (tab to carriage return, space) is skipped here; only a
  // non-ASCII byte before the first visible character needs decoding.
  size_t visible = 0;
  for (;; ++visible) {
    const auto b = static_cast<unsigned char>(line[visible]);
    if (b >= 0x80) break;
    if (b != 0x20 && (b < 0x09 || b > 0x0D)) return line.substr(visible);
  }
  while (static_cast<unsigned char>(line[visible]) <= 0x20 || static_cast<unsigned char>(line[visible]) >= 0x80) ++visible;
  const std::string_view head = trim_unicode_white_space(line.substr(0, visible + 1));
  const size_t begin = static_cast<size_t>(head.data() - line.data());
  return line.substr(begin);
}

}  // namespace

void OutputLines::push(std::string_view line) {
  if (line.size() > kSpareLineCapacity) long_kept_ = true;
  if (count_ == kLimit) {
    // Full: the oldest line's storage takes the newest.
    set_text(slots_[first_], line);
    first_ = (first_ + 1) % kLimit;
    return;
  }
  // Not full: the ring starts at the first slot.
  if (count_ < slots_.size()) set_text(slots_[count_], line);
  else slots_.emplace_back(line);
  ++count_;
}

void OutputLines::clear() {
  // Long lines' storage is let go: kept storage stays small.
  if (long_kept_) {
    for (size_t i = 0; i < count_; ++i) {
      if (slots_[i].capacity() > kSpareLineCapacity) std::string().swap(slots_[i]);
    }
  }
  long_kept_ = false;
  first_ = count_ = 0;
}

uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

TestTracker::TestTracker(std::string session_id, WallClock clock)
    : session_id_(std::move(session_id)), clock_(std::move(clock)), generation_(next_generation.fetch_add(1)) {}

void TestTracker::set_running() {
  if (running_) return;  // the status says so already
  set_status(kStatusRunning);
  set_running_flag(true);
}

void TestTracker::write_status() const {
  run_->status.assign(status_);
  status_pending_ = false;
}

void TestTracker::set_running_flag(bool running) {
  running_ = running;
  if (running) running_runner_ = run_->runner;
  else running_runner_.reset();
}

void TestTracker::mark_changed() {
  changed_ = true;
  ++revision_;
}

void TestTracker::start_run(std::string_view runner) {
  failed_ = false;
  go_verbose_ = false;
  suite_.clear();
  baseline_ = {};
  while (!result_keys_.empty() && spare_keys_.size() < kMaxResults) {
    auto node = result_keys_.extract(result_keys_.begin());
    if (node.key().capacity() <= kSpareLineCapacity) spare_keys_.push_back(std::move(node));
  }
  // clear() walks every bucket, even of an empty table: after a large run,
  // start from empty tables; an empty one needs none.
  if (result_keys_.bucket_count() > 1024) decltype(result_keys_)().swap(result_keys_);
  else if (!result_keys_.empty()) result_keys_.clear();
  if (go_names_.bucket_count() > 1024) decltype(go_names_)().swap(go_names_);
  else if (!go_names_.empty()) go_names_.clear();
  oldest_key_ = newest_key_ = nullptr;
  // The finished run's storage is reused: runs may start every few lines.
  const uint64_t id = run_ ? run_->id + 1 : 1;
  if (!run_) {
    run_.emplace();
    run_->session_id = session_id_;  // the same for every run
  }
  TestRun& next = *run_;
  next.id = id;
  if (next.runner != runner) next.runner.assign(runner);
  set_status(kStatusRunning);
  set_running_flag(true);
  next.started_at = clock_();
  next.ended_at.reset();
  next.total.reset();
  next.passed = next.failed = next.skipped = 0;
  for (auto& result : next.results) keep_spare(std::move(result.name));
  next.results.clear();
  next.output.clear();
  started_ = true;
  mark_changed();
}

bool TestTracker::header_seen(std::string_view text) const {
  return header_seen(text, std::hash<std::string_view>{}(text));
}

bool TestTracker::header_seen(std::string_view text, size_t hash) const {
  return header_index_[header_slot(text, hash)] != 0;
}

// The index slot of the header, or the free slot where it would go.
size_t TestTracker::header_slot(std::string_view text, size_t hash) const {
  constexpr size_t kMask = kHeaderIndexSize - 1;
  for (size_t at = hash & kMask;; at = (at + 1) & kMask) {
    const uint8_t entry = header_index_[at];
    if (entry == 0) return at;
    const SeenHeader& seen = seen_headers_[entry - 1];
    if (seen.hash == hash && seen.text == text) return at;
  }
}

// Frees the index slot of the ring position, moving later entries of its
// probe chain back so that every entry stays reachable from its home slot.
void TestTracker::unindex_header(size_t position) {
  constexpr size_t kMask = kHeaderIndexSize - 1;
  size_t hole = seen_headers_[position].hash & kMask;
  while (header_index_[hole] != position + 1) hole = (hole + 1) & kMask;
  header_index_[hole] = 0;
  for (size_t at = (hole + 1) & kMask; header_index_[at] != 0; at = (at + 1) & kMask) {
    const size_t home = seen_headers_[header_index_[at] - 1].hash & kMask;
    // An entry stays when its home lies cyclically after the hole, up to where it is.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    header_index_[hole] = header_index_[at];
    header_index_[at] = 0;
    hole = at;
  }
}

void TestTracker::remember_header(std::string_view text) {
  const size_t hash = std::hash<std::string_view>{}(text);
  size_t slot = header_slot(text, hash);
  if (header_index_[slot] != 0) return;
  size_t position;
  if (seen_headers_.size() < kMaxHeaders) {
    position = seen_headers_.size();
    seen_headers_.push_back(SeenHeader{hash, std::string(text)});
  } else {
    // The oldest header makes room; freeing its slot may move the new one's.
    position = seen_first_;
    seen_first_ = (seen_first_ + 1) % kMaxHeaders;
    unindex_header(position);
    SeenHeader& oldest = seen_headers_[position];
    oldest.hash = hash;
    set_text(oldest.text, text);
    slot = header_slot(text, hash);
  }
  header_index_[slot] = static_cast<uint8_t>(position + 1);
}

uint64_t& TestTracker::count_of(TestStatus status) {
  switch (status) {
    case TestStatus::Failed: return run_->failed;
    case TestStatus::Skipped: return run_->skipped;
    case TestStatus::Passed: break;
  }
  return run_->passed;
}

void TestTracker::link_newest(KeyEntry& entry) {
  entry.second.older = newest_key_;
  entry.second.newer = nullptr;
  (newest_key_ ? newest_key_->second.newer : oldest_key_) = &entry;
  newest_key_ = &entry;
}

void TestTracker::unlink(KeyEntry& entry) {
  Key& key = entry.second;
  (key.older ? key.older->second.newer : oldest_key_) = key.newer;
  (key.newer ? key.newer->second.older : newest_key_) = key.older;
  key.older = key.newer = nullptr;
}

void TestTracker::fill(std::string& into, std::string_view text) {
  // A text of the string's own inline size needs no spare storage.
  if (text.size() > kInlineChars && !spare_strings_.empty()) {
    into = std::move(spare_strings_.back());
    spare_strings_.pop_back();
  }
  set_text(into, text);
}

void TestTracker::keep_spare(std::string&& text) {
  // Only allocated storage is worth keeping; long texts' storage is let go,
  // so spare storage stays small.
  if (text.capacity() > kInlineChars && text.capacity() <= kSpareLineCapacity &&
      spare_strings_.size() < kMaxResults)
    spare_strings_.push_back(std::move(text));
}

void TestTracker::prefix_go_names(std::string_view package) {
  auto prefixed = [&](std::string_view name) {
    std::string named;  // one allocation per name
    set_text(named, package, kNameSeparator, name);
    return named;
  };
  bool renamed_any = false;
  for (auto& result : run_->results) {
    if (!go_names_.contains(result.name)) continue;
    result.name = prefixed(result.name);
    renamed_any = true;
  }
  auto& results = run_->results;
  if (renamed_any) {
    // Keep one entry per name (the latest) should a new name be listed already.
    std::vector<bool> keep(results.size(), true);
    if (results.size() <= 32) {
      // A few are compared with the later ones rather than hashed.
      for (size_t i = 0; i < results.size(); ++i)
        for (size_t j = i + 1; j < results.size() && keep[i]; ++j) keep[i] = results[j].name != results[i].name;
    } else {
      // Views of the names: nothing moves before the set is done with.
      std::unordered_set<std::string_view> seen;
      seen.reserve(results.size());
      for (size_t i = results.size(); i-- > 0;) keep[i] = seen.insert(results[i].name).second;
    }
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      if (!keep[i]) continue;
      if (kept != i) results[kept] = std::move(results[i]);
      ++kept;
    }
    results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
  }
  for (const auto& name : go_names_) {
    auto it = result_keys_.find(name);
    if (it == result_keys_.end()) continue;
    // The key's node is renamed in place and becomes the newest.
    auto node = result_keys_.extract(it);
    std::string renamed = prefixed(name);
    if (auto old = result_keys_.find(renamed); old != result_keys_.end()) {
      unlink(*old);
      result_keys_.erase(old);
    }
    node.key() = std::move(renamed);
    auto inserted = result_keys_.insert(std::move(node)).position;
    unlink(*inserted);
    link_newest(*inserted);
  }
  go_names_.clear();
}

void TestTracker::record_result(const TestSignalView& signal) {
  const TestResultView& result = *signal.result;
  // The name is built in a kept node when there is one, so that one hashing
  // both finds a known name and adds a new one.
  auto spare = spare_keys_.empty() ? nullptr : &spare_keys_.back();
  std::string& built = spare ? spare->key() : name_;
  if (suite_.empty()) {
    set_text(built, result.name);
  } else {
    set_text(built, std::string_view(suite_), kNameSeparator, result.name);
  }
  if (run_->runner == kRunnerGo && !signal.package) go_names_.insert(built);
  decltype(result_keys_)::iterator key;
  bool is_new;
  if (spare) {
    spare->mapped() = Key{result.status};
    auto inserted = result_keys_.insert(std::move(*spare));
    key = inserted.position;
    is_new = inserted.inserted;
    if (is_new) spare_keys_.pop_back();
    else *spare = std::move(inserted.node);  // a known name: the node stays spare
  } else {
    std::tie(key, is_new) = result_keys_.try_emplace(built, Key{result.status});
  }
  const std::string& name = key->first;
  std::optional<TestStatus> previous;
  if (!is_new) {
    previous = key->second.status;
    if (previous == result.status) return;
    key->second.status = result.status;
  } else {
    link_newest(*key);
    if (result_keys_.size() > kMaxResultNames) {
      KeyEntry& oldest = *oldest_key_;
      unlink(oldest);
      if (!go_names_.empty()) go_names_.erase(oldest.first);  // a hashing less for every other runner
      result_keys_.erase(result_keys_.find(oldest.first));
    }
  }
  // With verbose Go output a package's own result is listed, not counted: its tests were.
  if (!signal.package || !go_verbose_) {
    if (previous) {
      uint64_t& before = count_of(*previous);
      if (before > 0) --before;
    }
    uint64_t& now = count_of(result.status);
    now = add_saturating(now, 1);
  }
  // Every listed name has a key, so a name without one is not listed yet.
  if (previous) std::erase_if(run_->results, [&](const TestResult& r) { return r.name == name; });
  TestResult& added = run_->results.emplace_back();
  fill(added.name, name);
  added.status = result.status;
  if (run_->results.size() > kMaxResults) {
    keep_spare(std::move(run_->results.front().name));
    run_->results.pop_front();
  }
}

void TestTracker::apply_counts(const TestCounts& counts, bool reset) {
  auto apply = [&](const std::optional<uint64_t>& value, uint64_t base, uint64_t& into) {
    if (value) into = add_saturating(*value, base);
    else if (reset) into = base;
  };
  apply(counts.passed, baseline_.passed, run_->passed);
  apply(counts.failed, baseline_.failed, run_->failed);
  apply(counts.skipped, baseline_.skipped, run_->skipped);
}

void TestTracker::keep_output(std::string_view text) {
  run_->output.push(first_chars(text, kMaxOutputChars));
}

void TestTracker::observe_line(const TerminalLine& line) {
  // Most lines carry no signal: this path stays small, the rest is out of line.
  const std::optional<TestSignalView> carried = classify_carrying_line(line.text, running_runner_);
  if (carried) {
    observe_signal(line, *carried);
  } else if (running_) {
    // A line without a signal only adds to a running run's output.
    keep_output(line.text);
    mark_changed();
  }
}

void TestTracker::observe_signal(const TerminalLine& line, const TestSignalView& signal) {
  // A screen drawn again after a run ended repeats what was counted already;
  // only a header not seen before may start a new run from it.
  if (line.redraw && run_ && !running_) {
    if (!(signal.start && !header_seen(header_text(line.text)))) return;
  }

  if (signal.suite) {
    if (!run_) start_run(kRunnerCargo);
    if (run_->runner != kRunnerCargo) return;
    baseline_ = {run_->passed, run_->failed, run_->skipped, run_->total.value_or(0)};
    suite_.assign(*signal.suite);
    set_running();
    run_->ended_at.reset();
  }

  if (signal.start) {
    const std::string_view runner = *signal.runner;
    if (running_ && run_->runner != runner) return;
    const bool resume = run_ && run_->runner == kRunnerGo && go_verbose_ && runner == kRunnerGo;
    if (!run_ || signal.restart || (!running_ && !resume)) start_run(runner);
    // Here the run's runner is this one already: started, running or resumed with it.
    if (run_->runner != runner) run_->runner.assign(runner);
    set_running();
    run_->ended_at.reset();
    remember_header(header_text(line.text));
    if (runner == kRunnerGo) go_verbose_ = true;
  } else if (signal.package) {
    if (!run_ || run_->runner != kRunnerGo || result_keys_.contains(std::string(*signal.package))) start_run(kRunnerGo);
    set_running();
    run_->ended_at.reset();
  } else if (!run_ && signal.runner && (signal.result || signal.end)) {
    start_run(*signal.runner);
  }

  if (!run_) return;
  if (!running_ && !signal.counts && !signal.end) return;

  keep_output(line.text);

  if (signal.package) prefix_go_names(*signal.package);
  if (signal.total) run_->total = add_saturating(*signal.total, baseline_.total);
  if (signal.failed) failed_ = true;
  if (signal.result) record_result(signal);
  if (signal.counts) apply_counts(*signal.counts, signal.reset_counts);
  if (signal.end) {
    set_status(failed_ || run_->failed > 0 ? kStatusFailed : kStatusPassed);
    set_running_flag(false);
    run_->ended_at = clock_();
  }
  mark_changed();
}

void TestTracker::finish() {
  lines_.finish(*this);
  if (running_) {
    set_status(kStatusInterrupted);
    set_running_flag(false);
    run_->ended_at = clock_();
    mark_changed();
  }
}

}  // namespace qm::testing
