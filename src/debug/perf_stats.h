#pragma once
// The performance figures the page asks for with get_perf_stats.
#include "framework/json_fwd.h"

namespace qm::debug {

struct PerfStats {
  double rss_mb = 0;       // resident memory in MiB, not rounded; 0 when it cannot be read
  double uptime_secs = 0;  // since the first reading in this process (monotonic clock)
};

PerfStats read_perf_stats();
// {"rssMb", "uptimeSecs"} in that order.
fw::json perf_stats_json(const PerfStats& stats);

}  // namespace qm::debug
