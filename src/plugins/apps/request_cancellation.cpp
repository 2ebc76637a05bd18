/*
 * Lets work done for a request notice that it was cancelled, by a cancel call or because the
 * client's connection is gone. Registering creates one shared flag, enters it in a process-wide
 * table under the caller's pid and the request id, and puts a watcher with the same flag in a slot
 * of the serving thread. Code on that thread takes the watcher and polls it, on other threads too
 * if it is handed on. The slot is thread-local, so registering, taking the watcher and
 * unregistering belong on the same thread.
 */
#include "plugins/apps/request_cancellation.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/connection_probe.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {
using fw::sorted_json;

struct RequestWatcherState {
  CancelFlag flag;
  // Guards last_probe, and lets one holder of the watcher probe at a time.
  std::mutex probe_mutex;
  std::chrono::steady_clock::time_point last_probe;
  std::shared_ptr<UniqueFd> connection;  // null when the duplicate could not be made
  // The serving thread's own connection, open while the request is
  // registered: duplicated only when a driver takes the watcher, since most
  // requests never look at it.
  int borrowed = -1;
};

namespace {

constexpr auto kProbeInterval = std::chrono::seconds(1);

thread_local RequestWatcher request_watcher_slot;

struct InflightTable {
  std::mutex mutex;
  std::map<InflightKey, CancelFlag> entries;
};

InflightTable& inflight_table() {
  static auto* table = new InflightTable();  // outlives every serving thread
  return *table;
}

// Flags are compared by pointer, so the watcher of a later request on this thread stays.
void empty_watcher_slot_if(const CancelFlag& flag) {
  if (request_watcher_slot && request_watcher_slot->flag == flag) request_watcher_slot.reset();
}

void remove_own_entry(InflightRegistration& registration) {
  if (!registration.key) return;
  InflightTable& table = inflight_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(*registration.key);
  // A later request under the same key keeps its entry.
  if (it != table.entries.end() && it->second == registration.flag) table.entries.erase(it);
  // Without a key a second removal does nothing, so the destructor may follow an explicit
  // unregister.
  registration.key.reset();
}

}  // namespace

RequestWatcher current_request_watcher() {
  // A copy may outlive the request, and with it the serving thread's descriptor.
  if (auto& w = request_watcher_slot; w && w->borrowed >= 0) {
    // This has to happen while the serving thread still has its connection open. If it fails,
    // connection stays null and only the flag can report a cancellation; clearing borrowed means
    // there is no second try.
    auto duplicate = platform::duplicate_fd(w->borrowed);
    if (duplicate) w->connection = std::make_shared<UniqueFd>(std::move(*duplicate));
    w->borrowed = -1;
  }
  return request_watcher_slot;
}

bool request_cancelled(const RequestWatcher& watcher) {
  if (!watcher) return false;
  if (watcher->flag->load()) return true;
  if (!watcher->connection) return false;
  std::lock_guard lock(watcher->probe_mutex);
  auto now = std::chrono::steady_clock::now();
  // At most one probe runs per second, however often callers poll. Registration sets last_probe,
  // so a poll 0.4 s later only reads the flag, and one after 1 s probes the connection.
  if (now - watcher->last_probe < kProbeInterval) return watcher->flag->load();
  watcher->last_probe = now;
  if (platform::probe_connection(watcher->connection->get()) == platform::ConnectionState::Gone)
    watcher->flag->store(true);
  return watcher->flag->load();
}

void watch_request_connection(CancelFlag flag, int connection) {
  auto watcher = std::make_shared<RequestWatcherState>();
  watcher->flag = std::move(flag);
  watcher->last_probe = std::chrono::steady_clock::now();
  watcher->borrowed = connection;
  request_watcher_slot = std::move(watcher);
}

InflightKey inflight_request_key(std::optional<uint32_t> pid, const sorted_json& id) {
  // Pid 42 with the numeric id 7 gives the pair "42" and "7". The pid keeps equal ids from
  // different callers apart.
  return {pid ? std::to_string(*pid) : std::string(), dump_wire(id)};
}

InflightRegistration::~InflightRegistration() {
  if (!flag) return;
  empty_watcher_slot_if(flag);
  remove_own_entry(*this);
}

std::unique_ptr<InflightRegistration> register_inflight_request(std::optional<uint32_t> pid, const sorted_json& id,
                                                                int connection) {
  auto registration = std::make_unique<InflightRegistration>();
  registration->flag = std::make_shared<std::atomic<bool>>(false);
  // Without a pid or an id no cancel call can reach the request, but it still gets a flag and a
  // watcher, so a lost connection is noticed.
  if (pid && !id.is_null()) {
    InflightKey key = inflight_request_key(pid, id);
    InflightTable& table = inflight_table();
    std::lock_guard lock(table.mutex);
    table.entries[key] = registration->flag;  // a same-key request keeps its own flag
    registration->key = std::move(key);
  }
  watch_request_connection(registration->flag, connection);
  return registration;
}

void cancel_inflight_request(std::optional<uint32_t> pid, const sorted_json& request_id) {
  // Requests without a verified caller are never entered, so a label-less
  // cancellation finds nothing.
  if (!pid) return;
  InflightKey key = inflight_request_key(pid, request_id);
  InflightTable& table = inflight_table();
  std::lock_guard lock(table.mutex);
  // Only the flag is set; the entry stays until the request's own registration removes it.
  if (auto it = table.entries.find(key); it != table.entries.end()) it->second->store(true);
}

void unregister_app_request(InflightRegistration& registration) {
  // Empties the calling thread's slot whatever it holds. Watchers already handed out keep their
  // state alive through their own references.
  request_watcher_slot.reset();
  remove_own_entry(registration);
}

struct InflightRequests::Registration {
  std::unique_ptr<InflightRegistration> inner;
};

namespace {

// Offers the functions above through the InflightRequests interface. The handle owns the
// registration, so dropping its last reference also removes the entry.
class InflightTableRequests final : public InflightRequests {
 public:
  std::shared_ptr<Registration> register_request(std::optional<uint32_t> pid, const sorted_json& id,
                                                 int connection) override {
    auto handle = std::make_shared<Registration>();
    handle->inner = register_inflight_request(pid, id, connection);
    return handle;
  }
  void cancel_request(uint32_t pid, const sorted_json& request_id) override {
    cancel_inflight_request(pid, request_id);
  }
  void unregister_request(const std::shared_ptr<Registration>& registration) override {
    if (registration && registration->inner) unregister_app_request(*registration->inner);
  }
};

}  // namespace

std::shared_ptr<InflightRequests> make_inflight_requests() { return std::make_shared<InflightTableRequests>(); }

}  // namespace qm::plugins
