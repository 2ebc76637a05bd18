#pragma once
// The page's description of its own state, sent with every heartbeat, and the
// timer samples inside it. Read strictly from the "snapshot" argument (object
// or array form); written with every key into hang reports.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::debug {

struct StackSample {
  int64_t time = 0;      // page clock, ms since 1970
  double delay_ms = 0;   // how late the 2-second sampling timer fired
  std::string stack = {};  // first lines of a script stack trace
};

struct DiagSnapshot {
  std::string timestamp = {};
  std::string active_view = {};
  uint64_t heap_mb = 0;
  std::string last_longtask = {};
  std::vector<std::string> recent_invokes = {};
  uint64_t long_task_count = 0;
  uint64_t rss_mb = 0;
  bool ui_stuck = false;
  std::vector<StackSample> last_js_stacks = {};  // oldest first
};

// The reader's refusal texts are the framework's ("invalid type: …, expected
// struct DiagSnapshot", "missing field `uiStuck`", "duplicate field `heapMb`",
// "invalid length 7, expected struct DiagSnapshot with 9 elements").
Result<DiagSnapshot> read_diag_snapshot(const fw::json& value);
Result<StackSample> read_stack_sample(const fw::json& value);
// The same from JSON text, through the strict reader (a repeated key refuses).
Result<DiagSnapshot> read_diag_snapshot_text(std::string_view text);

// Every key, in byte order (a plain json sorts them); "delayMs" stays a
// floating-point number, so it is written with a fraction.
fw::sorted_json diag_snapshot_json(const DiagSnapshot& snapshot);

}  // namespace qm::debug
