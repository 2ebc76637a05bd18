#pragma once
// Stopping long app work early: the gateway registers each request with an id
// (InflightRequests), which installs a watcher in the serving thread; drivers
// running on that thread copy it and ask it now and then whether to give up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

class InflightRequests;

struct RequestWatcherState;
// Copies share the flag, the probe time and the connection.
using RequestWatcher = std::shared_ptr<RequestWatcherState>;

// The calling thread's watcher, or null when it serves no gateway request.
// The first call duplicates the connection for the watcher.
RequestWatcher current_request_watcher();
// Whether the request is to be given up: cancelled by the agent, or its
// connection went away. The connection is looked at (a peek that neither
// waits nor takes data) at most once a second, whatever the callers' pace;
// once cancelled, always cancelled. False for a null watcher.
bool request_cancelled(const RequestWatcher& watcher);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Installs a new watcher in the calling thread's slot, replacing any there.
// `connection` (the thread's client connection, or -1) must stay open while
// the watcher is in the slot; the watcher keeps its own duplicate once it is
// taken with current_request_watcher. Without one, only the flag can cancel.
void watch_request_connection(CancelFlag flag, int connection);

// (client label, compact JSON id): the label is the caller's verified process
// id in decimal, empty when there is none.
struct InflightKey {
  std::string label;
  std::string id;
  auto operator<=>(const InflightKey&) const = default;
};
InflightKey inflight_request_key(std::optional<uint32_t> pid, const fw::sorted_json& id);

// One served request. Dropping it unregisters the request.
struct InflightRegistration {
  std::optional<InflightKey> key;  // set when the request was entered in the table
  CancelFlag flag;
  InflightRegistration() = default;
  InflightRegistration(const InflightRegistration&) = delete;
  InflightRegistration& operator=(const InflightRegistration&) = delete;
  ~InflightRegistration();
};

// Every request with an id: entered in the table only with a verified caller
// (else only its connection closing can cancel it); the thread's watcher is
// installed in every case.
std::unique_ptr<InflightRegistration> register_inflight_request(std::optional<uint32_t> pid, const fw::sorted_json& id,
                                                                int connection);
// A "notifications/cancelled" of the verified caller: sets the flag of its
// request with that id, if one is being served.
void cancel_inflight_request(std::optional<uint32_t> pid, const fw::sorted_json& request_id);
// Empties the thread's watcher slot and removes the table entry if it is
// still this request's own.
void unregister_app_request(InflightRegistration& registration);

// The gateway's in-flight seam over the functions above.
std::shared_ptr<InflightRequests> make_inflight_requests();

}  // namespace qm::plugins
