#pragma once
// The process-wide queue of launch requests (the first launch's command line and
// every second launch's), collected by the page with app_take_launch_requests.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace qm::shell {

struct LaunchRequest {
  std::optional<std::string> path;
  bool is_file = false;
  bool terminal = false;
  std::optional<std::string> agent;
  std::optional<std::string> panel;
  std::optional<std::string> settings;

  bool empty() const { return !path && !terminal && !agent && !panel && !settings; }
};

fw::json launch_request_json(const LaunchRequest& request);

// Appends unless the request is empty; returns whether it was queued.
bool queue_launch_request(LaunchRequest request);
// Takes the whole queue, leaving it empty, in arrival order.
std::vector<LaunchRequest> take_launch_requests();

}  // namespace qm::shell
