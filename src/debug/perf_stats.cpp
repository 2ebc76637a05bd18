/*
 * Measures resident memory and the time since the first reading, and renders both as JSON. One
 * mutex guards the reference instant that the readings share.
 */
#include "debug/perf_stats.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "framework/json.h"
#include "platform/memory_info.h"

namespace qm::debug {
namespace {
std::mutex perf_mutex;  // a leaf: serialises readings and the first one's reference instant
std::optional<std::chrono::steady_clock::time_point> reference;
}  // namespace

PerfStats read_perf_stats() {
  std::lock_guard lock(perf_mutex);
  PerfStats out;
  if (auto rss = platform::own_resident_bytes()) out.rss_mb = static_cast<double>(*rss) / 1024.0 / 1024.0;
  // The first caller sets the reference, so its own uptime comes out close to zero.
  if (!reference) reference = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - *reference;
  // Whole seconds and the remainder are converted apart: 90.25 s becomes 90 and 250000000 ns, then
  // 90 + 0.25.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  out.uptime_secs = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  return out;
}

fw::json perf_stats_json(const PerfStats& stats) {
  return {{"rssMb", stats.rss_mb}, {"uptimeSecs", stats.uptime_secs}};
}

}  // namespace qm::debug
