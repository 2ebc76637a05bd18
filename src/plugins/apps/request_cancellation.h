#pragma once
// Stopping long app work early: the gateway registers each request with an id
// (InflightRequests), which installs a watcher in the serving thread; drivers
// running on that thread copy it and ask it now and then whether to give up.
#include <memory>

namespace qm::plugins {

struct RequestWatcherState;
// Copies share the flag, the probe time and the connection.
using RequestWatcher = std::shared_ptr<RequestWatcherState>;

// The calling thread's watcher, or null when it serves no gateway request.
RequestWatcher current_request_watcher();
// Whether the request is to be given up: cancelled by the agent, or its
// connection went away. False for a null watcher.
bool request_cancelled(const RequestWatcher& watcher);

}  // namespace qm::plugins
