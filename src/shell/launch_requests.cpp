/*
 * Holds launch requests in one lock-guarded vector until they are taken as a batch, and turns
 * single requests into JSON.
 */
#include "shell/launch_requests.h"

#include "core/guarded.h"
#include "framework/json.h"

namespace qm::shell {
namespace {
Guarded<std::vector<LaunchRequest>>& launch_queue() {
  static Guarded<std::vector<LaunchRequest>> queue;
  return queue;
}

fw::json opt(const std::optional<std::string>& v) { return v ? fw::json(*v) : fw::json(nullptr); }
}  // namespace

// Absent text becomes null instead of being left out, which keeps "no settings" (null) apart from
// "settings without a page" ("").
fw::json launch_request_json(const LaunchRequest& r) {
  fw::json j = fw::json::object();
  j["path"] = opt(r.path);
  j["isFile"] = r.is_file;
  j["terminal"] = r.terminal;
  j["agent"] = opt(r.agent);
  j["panel"] = opt(r.panel);
  j["settings"] = opt(r.settings);
  return j;
}

bool queue_launch_request(LaunchRequest request) {
  if (request.empty()) return false;
  // A holder that failed cannot leave the vector half-changed: use it all the same.
  launch_queue().lock_ignoring_poison()->push_back(std::move(request));
  return true;
}

std::vector<LaunchRequest> take_launch_requests() {
  std::vector<LaunchRequest> out;
  // The swap happens under the lock, so a request arriving at the same moment lands in this batch
  // or the next and is not lost.
  out.swap(*launch_queue().lock_ignoring_poison());
  return out;
}

}  // namespace qm::shell
