#include "testing/test_tracker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/unicode_text.h"

namespace qm::testing {
namespace {

// The largest storage of a line or name kept for later ones.
constexpr size_t kSpareLineCapacity = 256;
// Result names' entries kept after a large run, for the next runs' names.
constexpr size_t kKeptEntries = 512;
// The names' text is written again without let-go names only past this size,
// and kept across runs up to it.
constexpr size_t kKeptNameBytes = size_t{64} << 10;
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

// Runner names are a few bytes long and compared on every signal: a loop,
// not a call.
inline bool same_runner(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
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
    if (++first_ == kLimit) first_ = 0;  // no division for every line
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

namespace {

uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t slot_value(size_t hash, uint32_t entry) { return (static_cast<uint64_t>(hash) << 32) | (entry + 1); }
uint32_t slot_entry(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
size_t slot_hash(uint64_t slot) { return static_cast<size_t>(slot >> 32); }

}  // namespace

// Eight bytes at a time through a wide multiply: names are hashed for every
// result, and most are short.
size_t ResultNames::hash_of(std::string_view name) {
  constexpr uint64_t kStep = 0xbf58476d1ce4e5b9ull, kEnd = 0x94d049bb133111ebull;
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  uint64_t x;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x, p + i, 8);
    h = mix(h ^ x, kStep);
  }
  if (i < n) {
    x = 0;
    if (n >= 8) std::memcpy(&x, p + n - 8, 8);  // the last eight, overlapping
    else std::memcpy(&x, p, n);
    h = mix(h ^ x, kStep);
  }
  return static_cast<size_t>(mix(h, kEnd));
}

ResultNames::Place ResultNames::find(std::string_view name, size_t hash) const {
  if (slots_.empty()) return {kNone, 0, hash};
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = static_cast<uint32_t>(hash);
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return {kNone, at, hash};
    if ((slot >> 32) != tag) continue;
    const uint32_t entry = slot_entry(slot);
    if (entries_[entry].hash == hash && this->name(entry) == name) return {entry, at, hash};
  }
}

uint32_t ResultNames::add(const Place& place, std::string_view name, TestStatus status) {
  size_t slot = place.slot;
  if (slots_.empty() || 2 * (count_ + 1) > slots_.size()) {
    grow();
    slot = find(name, place.hash).slot;
  }
  uint32_t entry;
  if (!free_.empty()) {
    entry = free_.back();
    free_.pop_back();
  } else {
    entry = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[entry];
  store_name(e, name);
  e.hash = place.hash;
  e.status = status;
  e.pending = 0;
  slots_[slot] = slot_value(place.hash, entry);
  ++count_;
  link_newest(entry);
  return entry;
}

size_t ResultNames::slot_of(uint32_t entry) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t value = slot_value(entries_[entry].hash, entry);
  size_t at = entries_[entry].hash & mask;
  while (slots_[at] != value) at = (at + 1) & mask;
  return at;
}

// Frees the slot, moving later entries of its probe chain back so that every
// entry stays reachable from its home slot.
void ResultNames::free_slot(size_t hole) {
  const size_t mask = slots_.size() - 1;
  slots_[hole] = 0;
  for (size_t at = (hole + 1) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const size_t home = slot_hash(slots_[at]) & mask;
    // An entry stays when its home lies cyclically after the hole, up to where it is.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    slots_[hole] = slots_[at];
    slots_[at] = 0;
    hole = at;
  }
}

void ResultNames::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t at = slot_hash(slot) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void ResultNames::erase(uint32_t entry) {
  free_slot(slot_of(entry));
  unlink(entry);
  Entry& e = entries_[entry];
  if (e.pending != 0) pending_[e.pending - 1] = kNone;
  e.pending = 0;
  ++e.stamp;
  --count_;
  live_bytes_ -= e.length;
  e.offset = e.length = 0;
  free_.push_back(entry);
}

bool ResultNames::rename(uint32_t entry, std::string_view name) {
  const size_t hash = hash_of(name);
  // Out of the table first, so that one look finds both an entry of the new
  // name and the slot the renamed one takes.
  free_slot(slot_of(entry));
  Place place = find(name, hash);
  const bool replaced = place.entry != kNone;
  if (replaced) {
    erase(place.entry);
    place = find(name, hash);
  }
  Entry& e = entries_[entry];
  live_bytes_ -= e.length;
  store_name(e, name);
  e.hash = hash;
  slots_[place.slot] = slot_value(hash, entry);
  unlink(entry);
  link_newest(entry);
  return replaced;
}

void ResultNames::clear() {
  if (count_ == 0 && pending_.empty()) return;
  for (uint32_t entry = oldest_; entry != kNone;) {
    Entry& e = entries_[entry];
    const uint32_t newer = e.newer;
    e.older = e.newer = kNone;
    e.pending = 0;
    ++e.stamp;
    e.offset = e.length = 0;
    free_.push_back(entry);
    entry = newer;
  }
  oldest_ = newest_ = kNone;
  count_ = 0;
  pending_.clear();
  live_bytes_ = 0;
  // Long runs' names are let go: kept storage stays small.
  if (text_.capacity() > kKeptNameBytes) std::string().swap(text_);
  else text_.clear();
  // After a large run, small tables again: runs may start every few lines.
  if (slots_.size() > 1024) {
    std::vector<uint64_t>().swap(slots_);
    entries_.resize(std::min(entries_.size(), kKeptEntries));
    entries_.shrink_to_fit();
    free_.clear();
    for (size_t entry = entries_.size(); entry-- > 0;) free_.push_back(static_cast<uint32_t>(entry));
  } else {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
}

void ResultNames::store_name(Entry& e, std::string_view name) {
  if (text_.size() > kKeptNameBytes && text_.size() > 2 * live_bytes_) {
    // Most of the text is names let go: the names held are written again, oldest first.
    std::string kept;
    kept.reserve(2 * live_bytes_ + name.size());
    for (uint32_t at = oldest_; at != kNone; at = entries_[at].newer) {
      Entry& held = entries_[at];
      if (&held == &e) continue;  // its name is about to change
      kept.append(text_, held.offset, held.length);
      held.offset = kept.size() - held.length;
    }
    text_.swap(kept);
  }
  e.offset = text_.size();
  e.length = name.size();
  text_.append(name);
  live_bytes_ += name.size();
}

void ResultNames::mark_pending(uint32_t entry) {
  Entry& e = entries_[entry];
  if (e.pending != 0) return;
  pending_.push_back(entry);
  e.pending = static_cast<uint32_t>(pending_.size());
}

void ResultNames::link_newest(uint32_t entry) {
  Entry& e = entries_[entry];
  e.older = newest_;
  e.newer = kNone;
  (newest_ != kNone ? entries_[newest_].newer : oldest_) = entry;
  newest_ = entry;
}

void ResultNames::unlink(uint32_t entry) {
  Entry& e = entries_[entry];
  (e.older != kNone ? entries_[e.older].newer : oldest_) = e.newer;
  (e.newer != kNone ? entries_[e.newer].older : newest_) = e.older;
  e.older = e.newer = kNone;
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
  names_.clear();
  result_refs_.clear();
  // The finished run's storage is reused: runs may start every few lines.
  const uint64_t id = run_ ? run_->id + 1 : 1;
  if (!run_) {
    run_.emplace();
    run_->session_id = session_id_;  // the same for every run
  }
  TestRun& next = *run_;
  next.id = id;
  if (!same_runner(next.runner, runner)) next.runner.assign(runner);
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
  return header_seen(text, ResultNames::hash_of(text));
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
  const size_t hash = ResultNames::hash_of(text);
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

bool TestTracker::pending_result(size_t index) const {
  const ResultRef ref = result_refs_[index];
  if (names_[ref.entry].stamp == ref.stamp) return names_.pending(ref.entry);
  // Its entry was let go; the name may have come back since.
  const uint32_t entry = names_.find(run_->results[index].name).entry;
  return entry != ResultNames::kNone && names_.pending(entry);
}

void TestTracker::drop_oldest_result() {
  keep_spare(std::move(run_->results.front().name));
  run_->results.pop_front();
  result_refs_.pop_front();
}

template <typename Keep>
void TestTracker::keep_results(Keep keep) {
  auto& results = run_->results;
  size_t kept = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!keep(i)) continue;
    if (kept != i) {
      results[kept] = std::move(results[i]);
      result_refs_[kept] = result_refs_[i];
    }
    ++kept;
  }
  results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
  result_refs_.erase(result_refs_.begin() + static_cast<std::ptrdiff_t>(kept), result_refs_.end());
}

void TestTracker::prefix_go_names(std::string_view package) {
  auto& results = run_->results;
  // Listed names whose entries are all current are as distinct as the
  // entries' names; only a let-go entry or a renamed-over name can repeat one.
  bool renamed_any = false, may_repeat = false;
  for (size_t i = 0; i < results.size(); ++i) {
    const ResultRef ref = result_refs_[i];
    if (names_[ref.entry].stamp != ref.stamp) may_repeat = true;
    if (!pending_result(i)) continue;
    set_text(renamed_, package, kNameSeparator, std::string_view(results[i].name));
    // Copied, not swapped: the listed name's storage, kept from longer names,
    // mostly holds it, and the work string keeps its own.
    results[i].name.assign(renamed_);
    renamed_any = true;
  }
  names_.take_pending([&](uint32_t entry) {
    set_text(renamed_, package, kNameSeparator, names_.name(entry));
    if (names_.rename(entry, renamed_)) may_repeat = true;
  });
  if (!renamed_any || !may_repeat) return;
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
  keep_results([&](size_t i) { return keep[i]; });
}

void TestTracker::record_result(const TestSignalView& signal) {
  const TestResultView& result = *signal.result;
  std::string_view built = result.name;
  if (!suite_.empty()) {
    set_text(name_, std::string_view(suite_), kNameSeparator, result.name);
    built = name_;
  }
  const ResultNames::Place place = names_.find(built);
  const bool is_new = place.entry == ResultNames::kNone;
  const uint32_t entry = is_new ? names_.add(place, built, result.status) : place.entry;
  if (same_runner(run_->runner, kRunnerGo) && !signal.package) names_.mark_pending(entry);
  std::optional<TestStatus> previous;
  if (!is_new) {
    previous = names_[entry].status;
    if (previous == result.status) return;
    names_[entry].status = result.status;
  } else if (names_.size() > kMaxResultNames) {
    names_.erase(names_.oldest());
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
  const std::string_view name = names_.name(entry);
  auto& results = run_->results;
  // Every listed name has an entry, so a name without one is not listed yet.
  if (previous) keep_results([&](size_t i) { return results[i].name != name; });
  TestResult& added = results.emplace_back();
  fill(added.name, name);
  added.status = result.status;
  result_refs_.push_back({entry, names_[entry].stamp});
  if (results.size() > kMaxResults) drop_oldest_result();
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
    if (!same_runner(run_->runner, kRunnerCargo)) return;
    baseline_ = {run_->passed, run_->failed, run_->skipped, run_->total.value_or(0)};
    suite_.assign(*signal.suite);
    set_running();
    run_->ended_at.reset();
  }

  if (signal.start) {
    const std::string_view runner = *signal.runner;
    if (running_ && !same_runner(run_->runner, runner)) return;
    const bool resume = run_ && same_runner(run_->runner, kRunnerGo) && go_verbose_ && same_runner(runner, kRunnerGo);
    if (!run_ || signal.restart || (!running_ && !resume)) start_run(runner);
    // Here the run's runner is this one already: started, running or resumed with it.
    if (!same_runner(run_->runner, runner)) run_->runner.assign(runner);
    set_running();
    run_->ended_at.reset();
    remember_header(header_text(line.text));
    if (same_runner(runner, kRunnerGo)) go_verbose_ = true;
  } else if (signal.package) {
    if (!run_ || !same_runner(run_->runner, kRunnerGo) || names_.contains(*signal.package)) start_run(kRunnerGo);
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
