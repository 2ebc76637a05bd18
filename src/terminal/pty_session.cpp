#include "terminal/pty_session.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/runtime.h"

namespace qm::terminal {
namespace {

using namespace std::chrono_literals;

// Process-wide state is allocated once and never destroyed, so threads still
// running at exit never touch a destroyed registry.
struct SessionRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, SlotRef> slots;
};
SessionRegistry& session_registry() {
  static auto* r = new SessionRegistry;
  return *r;
}

struct PidMap {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::string> ids;
};
PidMap& pid_map() {
  static auto* m = new PidMap;
  return *m;
}

// Kills begun by stop_all_sessions() that have not finished yet.
struct StopTracker {
  std::mutex mutex;
  std::condition_variable cv;
  size_t in_flight = 0;
};
StopTracker& stop_tracker() {
  static auto* t = new StopTracker;
  return *t;
}

// Polls until the child has ended (or cannot be polled) or the time is up.
void poll_until_ended(PtyChild& child, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = child.try_wait();
    if (!r || *r) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
  }
}

// A trim is running; another was asked for while it ran.
std::atomic<bool> trimming{false};
std::atomic<bool> trim_owed{false};

}  // namespace

void give_back_freed_memory() {
  trim_owed.store(true);
  // Terminals end in bursts: one trim at a time, and one more for all that
  // asked while it ran.
  while (trim_owed.load() && !trimming.exchange(true)) {
    while (trim_owed.exchange(false)) ::malloc_trim(0);
    trimming.store(false);
  }
}

// ---- teardown ----

PtySession::~PtySession() {
  stopped->store(true);
  pty_output_close(*output);
  if (pid) {
    // Only our own mapping goes: the pid may already name a newer session.
    auto& m = pid_map();
    std::lock_guard lock(m.mutex);
    auto it = m.ids.find(*pid);
    if (it != m.ids.end() && it->second == id) m.ids.erase(it);
  }
  std::optional<PtyChild> taken;
  {
    std::lock_guard lock(child_mutex);
    taken = std::exchange(child, std::nullopt);
  }
  if (taken) {
    // Never wait for the child here: a short-lived thread kills and reaps it.
    auto reap = [](PtyChild c) {
      (void)c.kill();
      poll_until_ended(c, 1s, 100ms);
    };
    auto started = start_detached_or_return([reap, c = std::move(*taken)]() mutable { reap(std::move(c)); });
    if (!started) {
      log_line("pty", "failed to spawn thread; killing the child inline");
      started.error().body();
    }
  }
  // The members go now; dropping the master closes the terminal and ends the reader.
}

// ---- registry ----

SessionSlot::Lock lock_slot(SessionSlot& slot) {
  auto lock = slot.lock();
  if (!lock) throw std::runtime_error("session slot lock poisoned");
  return std::move(*lock);
}

SlotRef lookup_session(const std::string& id) {
  auto& r = session_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.slots.find(id);
  return it == r.slots.end() ? nullptr : it->second;
}

SlotRef session_slot(const std::string& id) {
  auto& r = session_registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.slots[id];
  if (!slot) slot = std::make_shared<SessionSlot>();
  return slot;
}

std::optional<std::string> session_id_for_pid(uint32_t pid) {
  auto& m = pid_map();
  std::lock_guard lock(m.mutex);
  auto it = m.ids.find(pid);
  if (it == m.ids.end()) return std::nullopt;
  return it->second;
}

void register_session_pid(uint32_t pid, const std::string& id) {
  auto& m = pid_map();
  std::lock_guard lock(m.mutex);
  m.ids[pid] = id;
}

std::vector<std::pair<std::string, SlotRef>> list_session_slots() {
  auto& r = session_registry();
  std::lock_guard lock(r.mutex);
  return {r.slots.begin(), r.slots.end()};
}

void kill_session(const std::string& id) {
  SlotRef slot = lookup_session(id);
  if (!slot) {
    publish_session_ended(id, SessionEndReason::Killed);
    return;
  }
  auto lock = lock_slot(*slot);
  if (auto session = std::move(*lock)) {
    (void)kill_session_child(*session);
    session.reset();
    give_back_freed_memory();
  }
  publish_session_ended(id, SessionEndReason::Killed);
  auto& r = session_registry();
  std::lock_guard registry_lock(r.mutex);
  // A pty_ensure that ran meanwhile may have registered a newer slot: leave that one.
  auto it = r.slots.find(id);
  if (it != r.slots.end() && it->second == slot) r.slots.erase(it);
}

void stop_all_sessions() {
  std::unordered_map<std::string, SlotRef> taken;
  {
    auto& r = session_registry();
    std::lock_guard lock(r.mutex);
    taken.swap(r.slots);
  }
  std::vector<std::unique_ptr<PtySession>> sessions;
  for (auto& [id, slot] : taken) {
    publish_session_ended(id, SessionEndReason::StoppedAll);
    auto lock = slot->lock();
    if (!lock) continue;  // left poisoned by a crashed holder: skipped
    if (auto session = std::move(**lock)) {
      session->stopped->store(true);
      pty_output_close(*session->output);
      sessions.push_back(std::move(session));
    }
  }
  // The slots are out of the registry and empty; the waiting happens on helper threads.
  auto& tracker = stop_tracker();
  for (auto& session : sessions) {
    auto stop = [](std::unique_ptr<PtySession> s) {
      (void)kill_session_child(*s);
      s.reset();
      give_back_freed_memory();
      auto& t = stop_tracker();
      std::lock_guard lock(t.mutex);
      --t.in_flight;
      t.cv.notify_all();
    };
    {
      std::lock_guard lock(tracker.mutex);
      ++tracker.in_flight;
    }
    auto started = start_detached_or_return([stop, s = std::move(session)]() mutable { stop(std::move(s)); });
    if (!started) {
      log_line("pty", "failed to spawn thread; stopping the session inline");
      started.error().body();
    }
  }
}

bool wait_sessions_stopped(std::chrono::milliseconds timeout) {
  auto& t = stop_tracker();
  std::unique_lock lock(t.mutex);
  return t.cv.wait_for(lock, timeout, [&] { return t.in_flight == 0; });
}

// ---- session operations ----

bool session_child_running(PtySession& session) {
  std::lock_guard lock(session.child_mutex);
  if (!session.child) return false;
  auto r = session.child->try_wait();
  if (r && !*r) return true;
  session.child.reset();
  return false;
}

Status kill_session_child(PtySession& session) {
  session.stopped->store(true);
  pty_output_close(*session.output);
  std::lock_guard lock(session.child_mutex);
  if (!session.child) return {};
  TRY_STATUS(session.child->kill());
  // About 2 s at most, in short steps so a child that goes at once is noticed at once.
  poll_until_ended(*session.child, 2s, 10ms);
  session.child.reset();
  return {};
}

Status write_session_input(PtySession& session, std::string_view bytes) {
  return session.input->write_and_wait(std::string(bytes));
}

uint16_t session_width(bool parse_jsonl, uint16_t cols) {
  // A JSON-lines agent writes long lines; a narrow terminal would break them.
  return parse_jsonl && cols <= 2000 ? uint16_t{2000} : cols;
}

Status resize_session(PtySession& session, uint16_t cols, uint16_t rows) {
  return session.master.resize(PtySize{.rows = rows, .cols = session_width(session.parse_jsonl, cols)});
}

}  // namespace qm::terminal
